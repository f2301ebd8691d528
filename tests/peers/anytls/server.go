// An anytls server for tests and the demo, written from the protocol document
// (anytls-go's docs/protocol.md) alone: TLS, then sha256(password), a big-endian
// uint16 length and padding0; then session frames of command (uint8), stream id
// (big-endian uint32), data length (big-endian uint16) and data. Protocol version 2
// (cmdServerSettings, cmdSYNACK) unless -version 1.
//
// For tests it writes one JSON line per event to -events (sessions, settings, the
// plaintext size of each of a session's first TLS records, streams, ends), and a
// stream whose target is "<mode>.bad.test" makes the server misbehave on that session
// in the way <mode> names (see misbehave).
package main

import (
	"bytes"
	"crypto/md5"
	"crypto/sha256"
	"crypto/subtle"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

const (
	cmdWaste               = 0
	cmdSYN                 = 1
	cmdPSH                 = 2
	cmdFIN                 = 3
	cmdSettings            = 4
	cmdAlert               = 5
	cmdUpdatePaddingScheme = 6
	cmdSYNACK              = 7
	cmdHeartRequest        = 8
	cmdHeartResponse       = 9
	cmdServerSettings      = 10
)

// The document's default padding scheme.
const defaultScheme = "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n" +
	"3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000"

var (
	password   = flag.String("password", "", "the password clients authenticate with")
	listenAddr = flag.String("listen", "127.0.0.1:0", "address to listen on")
	certFile   = flag.String("cert", "", "certificate (PEM)")
	keyFile    = flag.String("key", "", "private key (PEM)")
	schemeFile = flag.String("padding", "", "file holding the padding scheme the server hands out (default: the document's)")
	version    = flag.Int("version", 2, "protocol version the server speaks (1 or 2)")
	eventsPath = flag.String("events", "", "file to append one JSON line per event to")
	egress     = flag.String("egress", "", "local address to open target connections from")
	portFile   = flag.String("port-file", "", "file to write the listening port into once listening")
	refuseRST  = flag.Bool("refuse-reset", false, "refuse a wrong password with a TCP reset, not a close")
)

var (
	schemeText string
	schemeMD5  string
	authHash   [32]byte
	sessionSeq int64
	eventsMu   sync.Mutex
	eventsOut  io.Writer
)

func event(fields map[string]interface{}) {
	if eventsOut == nil {
		return
	}
	line, _ := json.Marshal(fields)
	eventsMu.Lock()
	defer eventsMu.Unlock()
	eventsOut.Write(append(line, '\n'))
}

// session is one authenticated TLS connection.
type session struct {
	id          int64
	conn        *tls.Conn
	in          []byte // read from the connection, not parsed yet
	records     int    // records read so far, up to recordsLogged (each Read returns one record)
	wmu         sync.Mutex
	smu         sync.Mutex
	streams     map[uint32]*stream
	clientV     int
	gotSettings bool
}

type stream struct {
	id     uint32
	s      *session
	pw     *io.PipeWriter
	pr     *io.PipeReader
	target net.Conn
	once   sync.Once
}

const recordsLogged = 12

// fill reads one more TLS record's plaintext.
func (s *session) fill() error {
	buf := make([]byte, 65536)
	n, err := s.conn.Read(buf)
	if n > 0 {
		s.in = append(s.in, buf[:n]...)
		if s.records < recordsLogged {
			event(map[string]interface{}{"ev": "record", "session": s.id, "n": s.records, "size": n})
			s.records++
		}
	}
	if n == 0 && err != nil {
		return err
	}
	return nil
}

func (s *session) need(n int) ([]byte, error) {
	for len(s.in) < n {
		if err := s.fill(); err != nil {
			return nil, err
		}
	}
	out := s.in[:n:n]
	s.in = s.in[n:]
	return out, nil
}

func frame(cmd byte, sid uint32, data []byte) []byte {
	f := make([]byte, 7+len(data))
	f[0] = cmd
	binary.BigEndian.PutUint32(f[1:5], sid)
	binary.BigEndian.PutUint16(f[5:7], uint16(len(data)))
	copy(f[7:], data)
	return f
}

func (s *session) write(b []byte) error {
	s.wmu.Lock()
	defer s.wmu.Unlock()
	_, err := s.conn.Write(b)
	return err
}

func (s *session) end(reason string) {
	event(map[string]interface{}{"ev": "session_end", "session": s.id, "reason": reason})
	s.conn.Close()
	s.smu.Lock()
	for _, st := range s.streams {
		st.close()
	}
	s.smu.Unlock()
}

func (st *stream) close() {
	st.once.Do(func() {
		st.pw.Close()
		st.pr.Close()
		if st.target != nil {
			st.target.Close()
		}
	})
}

// The document: "读出第一个数据包，校验认证请求（包括完整读出 padding0），如果符合，则开始
// 会话循环。如果不符合，则直接关闭连接". This server closes.
func serve(raw net.Conn) {
	conn := tls.Server(raw, tlsConfig)
	s := &session{id: atomic.AddInt64(&sessionSeq, 1), conn: conn, streams: map[uint32]*stream{}}
	conn.SetDeadline(time.Now().Add(10 * time.Second))
	hdr, err := s.need(34)
	if err != nil {
		conn.Close()
		return
	}
	if subtle.ConstantTimeCompare(hdr[:32], authHash[:]) != 1 {
		event(map[string]interface{}{"ev": "auth_failed", "session": s.id})
		// A server that drops the connection with the client's next packet still unread
		// sends a reset: the client's write or read then fails rather than ending cleanly.
		if tc, ok := raw.(*net.TCPConn); ok && *refuseRST {
			// Reads on a while, so that the reset meets a client busy writing.
			buf := make([]byte, 16384)
			for got := 0; got < 65536; {
				n, err := conn.Read(buf)
				if err != nil {
					break
				}
				got += n
			}
			tc.SetLinger(0)
			tc.Close()
			return
		}
		conn.Close()
		return
	}
	pad := int(binary.BigEndian.Uint16(hdr[32:34]))
	if _, err := s.need(pad); err != nil {
		conn.Close()
		return
	}
	conn.SetDeadline(time.Time{})
	event(map[string]interface{}{"ev": "session", "session": s.id, "padding0": pad})
	s.end(s.loop())
}

func (s *session) loop() string {
	for {
		h, err := s.need(7)
		if err != nil {
			return "read: " + err.Error()
		}
		cmd, sid, n := h[0], binary.BigEndian.Uint32(h[1:5]), int(binary.BigEndian.Uint16(h[5:7]))
		data, err := s.need(n)
		if err != nil {
			return "read: " + err.Error()
		}
		switch cmd {
		case cmdWaste:
		case cmdSettings:
			kv := map[string]string{}
			for _, line := range strings.Split(string(data), "\n") {
				if i := strings.IndexByte(line, '='); i >= 0 {
					kv[line[:i]] = line[i+1:]
				}
			}
			s.clientV, _ = strconv.Atoi(kv["v"])
			s.gotSettings = true
			event(map[string]interface{}{"ev": "settings", "session": s.id, "v": kv["v"], "client": kv["client"],
				"md5": kv["padding-md5"], "match": kv["padding-md5"] == schemeMD5})
			if kv["padding-md5"] != schemeMD5 {
				if err := s.write(frame(cmdUpdatePaddingScheme, 0, []byte(schemeText))); err != nil {
					return "write: " + err.Error()
				}
				event(map[string]interface{}{"ev": "padding_sent", "session": s.id})
			}
			if *version >= 2 && s.clientV >= 2 {
				if err := s.write(frame(cmdServerSettings, 0, []byte("v=2"))); err != nil {
					return "write: " + err.Error()
				}
			}
		case cmdSYN:
			// "如果服务器在收到客户端的 cmdSettings 之前收到 cmdSYN，必须拒绝此次会话": with
			// an alert, as for every refused client.
			if !s.gotSettings {
				s.write(frame(cmdAlert, 0, []byte("cmdSYN before cmdSettings")))
				return "SYN before settings"
			}
			pr, pw := io.Pipe()
			st := &stream{id: sid, s: s, pr: pr, pw: pw}
			s.smu.Lock()
			s.streams[sid] = st
			s.smu.Unlock()
			go st.run()
		case cmdPSH:
			s.smu.Lock()
			st := s.streams[sid]
			s.smu.Unlock()
			if st != nil {
				// Blocks while the target is slow: the whole session waits, as the protocol
				// has no flow control of its own.
				st.pw.Write(data)
			}
		case cmdFIN:
			s.smu.Lock()
			st := s.streams[sid]
			delete(s.streams, sid)
			s.smu.Unlock()
			if st != nil {
				st.close()
			}
		case cmdHeartRequest:
			if err := s.write(frame(cmdHeartResponse, sid, nil)); err != nil {
				return "write: " + err.Error()
			}
		case cmdHeartResponse:
			event(map[string]interface{}{"ev": "heart_response", "session": s.id, "sid": sid})
		default:
			s.write(frame(cmdAlert, 0, []byte(fmt.Sprintf("unexpected command %d", cmd))))
			return fmt.Sprintf("command %d", cmd)
		}
	}
}

// readAddr reads a SOCKS address (RFC 1928 section 5: ATYP, address, port).
func readAddr(r io.Reader) (string, error) {
	var atyp [1]byte
	if _, err := io.ReadFull(r, atyp[:]); err != nil {
		return "", err
	}
	var host string
	switch atyp[0] {
	case 1, 4:
		b := make([]byte, 4)
		if atyp[0] == 4 {
			b = make([]byte, 16)
		}
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 3:
		var l [1]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return "", err
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = string(b)
	default:
		return "", fmt.Errorf("address type %d", atyp[0])
	}
	var p [2]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return "", err
	}
	return net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(p[:])))), nil
}

func (st *stream) run() {
	s := st.s
	target, err := readAddr(st.pr)
	if err != nil {
		st.close()
		return
	}
	event(map[string]interface{}{"ev": "stream", "session": s.id, "sid": st.id, "target": target})
	host, _, _ := net.SplitHostPort(target)
	if strings.HasSuffix(host, ".bad.test") {
		misbehave(s, st, strings.TrimSuffix(host, ".bad.test"))
		return
	}
	d := net.Dialer{Timeout: 5 * time.Second}
	if *egress != "" {
		d.LocalAddr = &net.TCPAddr{IP: net.ParseIP(*egress)}
	}
	conn, err := d.Dial("tcp", target)
	v2 := *version >= 2 && s.clientV >= 2
	if err != nil {
		if v2 {
			s.write(frame(cmdSYNACK, st.id, []byte(err.Error())))
		} else {
			s.write(frame(cmdFIN, st.id, nil))
		}
		st.close()
		return
	}
	st.target = conn
	if v2 {
		s.write(frame(cmdSYNACK, st.id, nil))
	}
	go func() {
		io.Copy(conn, st.pr)
		conn.Close()
	}()
	buf := make([]byte, 32*1024)
	for {
		n, err := conn.Read(buf)
		if n > 0 {
			if s.write(frame(cmdPSH, st.id, buf[:n])) != nil {
				break
			}
		}
		if err != nil {
			// The target finished: the stream ends, the session stays.
			if !errors.Is(err, net.ErrClosed) {
				s.write(frame(cmdFIN, st.id, nil))
			}
			break
		}
	}
	st.close()
}

// misbehave sends what a broken or hostile server might, on this stream's session.
func misbehave(s *session, st *stream, mode string) {
	event(map[string]interface{}{"ev": "misbehave", "session": s.id, "mode": mode})
	// What the client sends on is dropped: the session's reader must never wait for it.
	go io.Copy(io.Discard, st.pr)
	var b []byte
	switch mode {
	case "unknown-cmd":
		b = frame(42, st.id, nil)
	case "truncated":
		// A PSH announcing 1000 bytes that brings 10, then the end of the connection.
		b = frame(cmdPSH, st.id, bytes.Repeat([]byte("x"), 1000))[:7+10]
		s.write(b)
		s.conn.Close()
		return
	case "wrong-length":
		// Says 3 bytes, brings 40: the rest reads as a frame header of command 255.
		b = append(frame(cmdPSH, st.id, []byte("abc")), bytes.Repeat([]byte{0xff}, 37)...)
	case "huge-length":
		// A heartbeat with the largest length there is; the command carries no data.
		b = frame(cmdHeartRequest, st.id, make([]byte, 65535))
	case "bad-padding":
		b = frame(cmdUpdatePaddingScheme, 0, []byte("stop=abc\n1=900-100"))
	case "never-opened":
		b = frame(cmdPSH, st.id+1000, []byte("hello"))
	case "alert":
		b = frame(cmdAlert, 0, []byte("test alert: go away\x1b[2J"))
	case "refuse":
		b = frame(cmdSYNACK, st.id, []byte("dial tcp: connection refused"))
	case "flood":
		// 64 MiB of padding frames as fast as they go, then a short answer: the client
		// must drop them without holding them.
		w := frame(cmdWaste, 0, make([]byte, 65535))
		chunk := bytes.Repeat(w, 16)
		for i := 0; i < 64; i++ {
			if s.write(chunk) != nil {
				return
			}
		}
		s.write(frame(cmdPSH, st.id, []byte("flood-done")))
		b = frame(cmdFIN, st.id, nil)
	case "heartbeat":
		// Asks for an answer (logged when it comes), then ends the stream.
		s.write(frame(cmdHeartRequest, st.id, nil))
		s.write(frame(cmdPSH, st.id, []byte("heartbeat-sent")))
		b = frame(cmdFIN, st.id, nil)
	default:
		b = frame(cmdAlert, 0, []byte("no such mode"))
	}
	s.write(b)
}

var tlsConfig *tls.Config

func main() {
	flag.Parse()
	if *password == "" || *certFile == "" || *keyFile == "" {
		fmt.Fprintln(os.Stderr, "usage: anytls-server -password PW -cert CERT -key KEY [-listen ADDR] [-padding FILE] [-events FILE]")
		os.Exit(2)
	}
	authHash = sha256.Sum256([]byte(*password))
	schemeText = defaultScheme
	if *schemeFile != "" {
		b, err := os.ReadFile(*schemeFile)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		schemeText = string(b)
	}
	sum := md5.Sum([]byte(schemeText))
	schemeMD5 = hex.EncodeToString(sum[:])
	if *eventsPath != "" {
		f, err := os.OpenFile(*eventsPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		eventsOut = f
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	tlsConfig = &tls.Config{Certificates: []tls.Certificate{cert}}
	ln, err := net.Listen("tcp", *listenAddr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	port := ln.Addr().(*net.TCPAddr).Port
	fmt.Printf("listening %d\n", port)
	if *portFile != "" {
		os.WriteFile(*portFile, []byte(strconv.Itoa(port)), 0o644)
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			continue
		}
		go serve(c)
	}
}
