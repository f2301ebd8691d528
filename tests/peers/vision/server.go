// A vless server with the "xtls-rprx-vision" flow over plain TLS 1.3, for the core's tests and
// benchmarks: Go's crypto/tls outside, the vless request and the flow's padding of its own,
// written from the public descriptions listed in README.md. It shares nothing with the core
// (C++ on OpenSSL) nor with the Python server of tests/peers/reality; it is here because that
// one, a Python thread per connection, limits connection rates before the client does.
//
// The flow hands the connection under the TLS over once a side says "direct", so the server
// must know where the TLS records it has read end: the connection given to crypto/tls hands it
// at most one record at a time (recordConn), and what it has read past that record is the
// client's raw bytes.
package main

import (
	"crypto/rand"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
)

const (
	cmdContinue = 0
	cmdEnd      = 1
	cmdDirect   = 2
	// A block's content fits an 8 KiB buffer with the user id and the head.
	maxContent = 8192 - 21
)

var (
	listenAddr = flag.String("listen", "127.0.0.1:0", "address to listen on")
	certFile   = flag.String("cert", "", "certificate chain (PEM)")
	keyFile    = flag.String("key", "", "private key (PEM)")
	userID     = flag.String("uuid", "", "the vless user id")
	logPath    = flag.String("log", "", "file to append one line per event to")
	noTickets  = flag.Bool("no-tickets", false, "give clients no session tickets (every handshake a full one)")
	origin     = flag.Bool("https-origin", false, "serve https instead, GET /bytes/N answering N bytes (a TLS 1.3 "+
		"origin for benchmarks, so the flow sees inner TLS)")

	logMu   sync.Mutex
	logFile *os.File
)

func event(a ...interface{}) {
	if logFile == nil {
		return
	}
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Fprintln(logFile, a...)
}

// recordConn is the connection crypto/tls reads from: it reads ahead into its own buffer but
// hands out no byte past the end of the TLS record being read, so when a record says that raw
// bytes follow, they are all still here (rest) or on the socket.
type recordConn struct {
	net.Conn
	buf       []byte
	pos, end  int
	left      int // bytes of the current record (head included) not yet handed out
	headerErr error
}

func (r *recordConn) fill(need int) error {
	if r.pos > 0 && r.end-r.pos < need {
		copy(r.buf, r.buf[r.pos:r.end])
		r.end -= r.pos
		r.pos = 0
	}
	for r.end-r.pos < need {
		n, err := r.Conn.Read(r.buf[r.end:])
		r.end += n
		if err != nil {
			if r.end-r.pos >= need {
				return nil
			}
			return err
		}
	}
	return nil
}

func (r *recordConn) Read(p []byte) (int, error) {
	if r.left == 0 {
		// At a record boundary: the next record's length decides how much may be handed out.
		if err := r.fill(5); err != nil {
			if r.end > r.pos {
				// The bytes there are less than a head: crypto/tls reports the cut record.
				n := copy(p, r.buf[r.pos:r.end])
				r.pos += n
				return n, err
			}
			return 0, err
		}
		r.left = 5 + int(binary.BigEndian.Uint16(r.buf[r.pos+3:r.pos+5]))
	}
	if r.pos == r.end {
		n, err := r.Conn.Read(r.buf)
		r.pos, r.end = 0, n
		if n == 0 {
			return 0, err
		}
	}
	n := r.end - r.pos
	if n > r.left {
		n = r.left
	}
	n = copy(p, r.buf[r.pos:r.pos+n])
	r.pos += n
	r.left -= n
	return n, nil
}

// rest is what was read past the last record handed out; from here on the caller reads the
// socket itself.
func (r *recordConn) rest() []byte { return r.buf[r.pos:r.end] }

// watch follows the first packets of both directions (eight together) for the inner TLS: a
// client hello says the inner traffic is TLS, a server hello naming TLS 1.3 with a suite other
// than CCM_8 says its data records may go direct.
type watch struct {
	mu        sync.Mutex
	left      int
	isTLS     bool
	sawHello  bool // a server hello of TLS 1.2 or later went by
	directOK  bool
	cipher    uint16
	helloLeft int
}

func newWatch() *watch { return &watch{left: 8} }

var tls13Version = []byte{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04} // supported_versions naming 1.3

func (w *watch) look(b []byte) {
	w.mu.Lock()
	defer w.mu.Unlock()
	if w.left <= 0 {
		return
	}
	w.left--
	if len(b) >= 6 && b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03 && b[5] == 2 {
		w.isTLS, w.sawHello = true, true
		w.helloLeft = int(binary.BigEndian.Uint16(b[3:5])) + 5
		// record head 5, handshake head 4, version 2, random 32, then the session id
		if len(b) >= 79 && w.helloLeft >= 79 {
			at := 44 + int(b[43])
			if at+2 <= len(b) {
				w.cipher = binary.BigEndian.Uint16(b[at : at+2])
			}
		}
	} else if len(b) >= 6 && b[0] == 0x16 && b[1] == 0x03 && b[5] == 1 {
		w.isTLS = true
	}
	if w.helloLeft > 0 {
		seen := b
		if len(seen) > w.helloLeft {
			seen = seen[:w.helloLeft]
		}
		w.helloLeft -= len(b)
		if containsBytes(seen, tls13Version) {
			w.directOK = w.cipher >= 0x1301 && w.cipher <= 0x1304
			w.left = 0
		} else if w.helloLeft <= 0 {
			w.left = 0
		}
	}
}

func (w *watch) state() (isTLS, sawHello, directOK bool, left int) {
	w.mu.Lock()
	defer w.mu.Unlock()
	return w.isTLS, w.sawHello, w.directOK, w.left
}

func containsBytes(b, sub []byte) bool {
	for i := 0; i+len(sub) <= len(b); i++ {
		if string(b[i:i+len(sub)]) == string(sub) {
			return true
		}
	}
	return false
}

func randomInt(n int) int {
	var b [2]byte
	rand.Read(b[:])
	return int(binary.BigEndian.Uint16(b[:])) % n
}

// appendBlock adds one padded block: [user id] command, content length, padding length,
// content, random padding. Inner handshake packets are padded to 900..1399 bytes, others get
// 0..255 bytes.
func appendBlock(out, content []byte, cmd byte, uid []byte, long bool) []byte {
	n := len(content)
	pad := randomInt(256)
	if long && n < 900 {
		pad = randomInt(500) + 900 - n
	}
	if pad > maxContent-n {
		pad = maxContent - n
	}
	out = append(out, uid...)
	out = append(out, cmd, byte(n>>8), byte(n), byte(pad>>8), byte(pad))
	out = append(out, content...)
	p := make([]byte, pad)
	rand.Read(p)
	return append(out, p...)
}

// unpad takes one direction's blocks apart as bytes arrive.
type unpad struct {
	uid      []byte
	state    int // 0 user id, 1 head, 2 content, 3 padding, 4 ended (plain), 5 direct
	head     []byte
	cmd      byte
	content  int
	padding  int
	blocks   int
	sawFirst bool
}

// feed returns the content in data and, once padding ends, the bytes after the last block.
func (u *unpad) feed(data []byte) (content []byte, rest []byte, done bool, err error) {
	p := 0
	for p < len(data) {
		switch u.state {
		case 0, 1:
			size := 5
			if u.state == 0 {
				size = 16
			}
			take := size - len(u.head)
			if take > len(data)-p {
				take = len(data) - p
			}
			u.head = append(u.head, data[p:p+take]...)
			p += take
			if len(u.head) < size {
				return content, nil, false, nil
			}
			if u.state == 0 {
				if string(u.head) != string(u.uid) {
					return nil, nil, false, errors.New("vision: the first block is not for this user")
				}
				u.state = 1
			} else {
				u.cmd = u.head[0]
				u.content = int(binary.BigEndian.Uint16(u.head[1:3]))
				u.padding = int(binary.BigEndian.Uint16(u.head[3:5]))
				if u.cmd > cmdDirect {
					return nil, nil, false, fmt.Errorf("vision: unknown command %d", u.cmd)
				}
				u.state = 2
			}
			u.head = u.head[:0]
		case 2:
			take := u.content
			if take > len(data)-p {
				take = len(data) - p
			}
			content = append(content, data[p:p+take]...)
			p += take
			u.content -= take
		case 3:
			skip := u.padding
			if skip > len(data)-p {
				skip = len(data) - p
			}
			p += skip
			u.padding -= skip
		}
		// a block can be over right after its head: no content, no padding
		if u.state == 2 && u.content == 0 {
			u.state = 3
		}
		if u.state == 3 && u.padding == 0 {
			u.blocks++
			switch u.cmd {
			case cmdContinue:
				u.state = 1
			case cmdEnd:
				u.state = 4
				return content, data[p:], true, nil
			case cmdDirect:
				u.state = 5
				return content, data[p:], true, nil
			}
		}
	}
	return content, nil, false, nil
}

func (u *unpad) midBlock() bool { return u.state == 2 || u.state == 3 || len(u.head) > 0 }

// flowOf reads the flow's name out of the request's add-ons (a protobuf message whose
// field 1 is a string).
func flowOf(b []byte) (string, error) {
	varint := func(p int) (uint64, int, error) {
		var v uint64
		for shift := uint(0); shift < 64; shift += 7 {
			if p >= len(b) {
				break
			}
			c := b[p]
			p++
			v |= uint64(c&0x7f) << shift
			if c&0x80 == 0 {
				return v, p, nil
			}
		}
		return 0, 0, errors.New("add-ons: bad varint")
	}
	flow := ""
	for p := 0; p < len(b); {
		key, q, err := varint(p)
		if err != nil {
			return "", err
		}
		p = q
		switch key & 7 {
		case 2:
			n, q, err := varint(p)
			if err != nil || q+int(n) > len(b) {
				return "", errors.New("add-ons: bad length")
			}
			if key>>3 == 1 {
				flow = string(b[q : q+int(n)])
			}
			p = q + int(n)
		case 0:
			if _, q, err = varint(p); err != nil {
				return "", err
			}
			p = q
		default:
			return "", fmt.Errorf("add-ons: unexpected wire type %d", key&7)
		}
	}
	return flow, nil
}

// reader takes the vless request out of the TLS stream; what it read past the request stays
// in buf.
type reader struct {
	c   io.Reader
	buf []byte
}

func (r *reader) need(n int) ([]byte, error) {
	for len(r.buf) < n {
		tmp := make([]byte, 16*1024+256)
		m, err := r.c.Read(tmp)
		r.buf = append(r.buf, tmp[:m]...)
		if err != nil && len(r.buf) < n {
			return nil, err
		}
	}
	out := r.buf[:n:n]
	r.buf = r.buf[n:]
	return out, nil
}

func handle(raw net.Conn, cfg *tls.Config, uid []byte) {
	defer raw.Close()
	rc := &recordConn{Conn: raw, buf: make([]byte, 64*1024)}
	t := tls.Server(rc, cfg)
	if err := t.Handshake(); err != nil {
		event("session ended:", err)
		return
	}
	r := &reader{c: t}
	head, err := r.need(18)
	if err != nil || head[0] != 0 || string(head[1:17]) != string(uid) {
		event("session ended: vless: bad version or user")
		return
	}
	addons, err := r.need(int(head[17]))
	if err != nil {
		return
	}
	req, err := r.need(4)
	if err != nil {
		return
	}
	cmd, port := req[0], binary.BigEndian.Uint16(req[1:3])
	var host string
	switch req[3] {
	case 1:
		a, err := r.need(4)
		if err != nil {
			return
		}
		host = net.IP(a).String()
	case 2:
		l, err := r.need(1)
		if err != nil {
			return
		}
		a, err := r.need(int(l[0]))
		if err != nil {
			return
		}
		host = string(a)
	case 3:
		a, err := r.need(16)
		if err != nil {
			return
		}
		host = net.IP(a).String()
	default:
		event("session ended: vless: bad address type")
		return
	}
	if cmd != 1 {
		event("session ended: vless: only TCP")
		return
	}
	event("vless", host, port, "addons", hex.EncodeToString(addons))
	flow, err := flowOf(addons)
	if err != nil || (flow != "" && flow != "xtls-rprx-vision") {
		event("session ended: vless: unknown flow", flow)
		return
	}
	up, err := net.Dial("tcp", net.JoinHostPort(host, strconv.Itoa(int(port))))
	if err != nil {
		event("session ended:", err)
		return
	}
	defer up.Close()
	if flow == "" {
		plain(t, r.buf, up)
		return
	}
	vision(t, rc, r.buf, up, uid, func(a ...interface{}) { event(append([]interface{}{"vision", port}, a...)...) })
}

// plain relays a vless session without a flow.
func plain(t *tls.Conn, early []byte, up net.Conn) {
	done := make(chan struct{})
	go func() {
		if _, err := t.Write([]byte{0, 0}); err == nil {
			io.Copy(t, up)
		}
		t.CloseWrite()
		close(done)
	}()
	if len(early) > 0 {
		up.Write(early)
	}
	io.Copy(up, t)
	up.(*net.TCPConn).CloseWrite()
	<-done
}

func vision(t *tls.Conn, rc *recordConn, early []byte, up net.Conn, uid []byte, logf func(...interface{})) {
	w := newWatch()
	tcp := rc.Conn.(*net.TCPConn)
	done := make(chan struct{})
	go func() {
		defer close(done)
		downlink(t, tcp, up, uid, w, logf)
		tcp.CloseWrite()
	}()
	uplink(t, rc, tcp, early, up, uid, w, logf)
	up.(*net.TCPConn).CloseWrite()
	<-done
}

func uplink(t *tls.Conn, rc *recordConn, tcp *net.TCPConn, early []byte, up net.Conn, uid []byte, w *watch,
	logf func(...interface{})) {
	u := &unpad{uid: uid}
	buf := make([]byte, 16*1024+256)
	data := early
	for {
		if len(data) == 0 {
			n, err := t.Read(buf)
			if n == 0 {
				if err != nil && u.midBlock() {
					logf("session ended: the client closed inside a padded block")
				}
				return
			}
			data = buf[:n]
		}
		content, rest, done, err := u.feed(data)
		if err != nil {
			logf("session ended:", err)
			return
		}
		if len(content) > 0 {
			w.look(content)
			if _, err := up.Write(content); err != nil {
				return
			}
		}
		data = nil
		if !done {
			continue
		}
		if u.state == 4 {
			logf("uplink padding ended after", u.blocks, "blocks")
			if len(rest) > 0 {
				up.Write(rest)
			}
			io.Copy(up, t)
			return
		}
		// Nothing past this record went through crypto/tls: what recordConn holds and what
		// follows on the socket are the client's own bytes.
		logf("uplink direct after", u.blocks, "blocks")
		if len(rest) > 0 {
			up.Write(rest)
		}
		if b := rc.rest(); len(b) > 0 {
			up.Write(b)
		}
		io.Copy(up.(*net.TCPConn), tcp) // splice(2) between the sockets
		return
	}
}

func downlink(t *tls.Conn, tcp *net.TCPConn, up net.Conn, uid []byte, w *watch, logf func(...interface{})) {
	buf := make([]byte, 64*1024)
	first := true
	for {
		n, err := up.Read(buf)
		if n == 0 {
			if first {
				t.Write([]byte{0, 0}) // the answer, so the client sees a clean end
			}
			_ = err
			return
		}
		d := buf[:n]
		w.look(d)
		isTLS, sawHello, directOK, left := w.state()
		var out []byte
		if first {
			out = append(out, 0, 0) // the vless answer: version 0, no add-ons
		}
		var last byte = cmdContinue
		long := isTLS
		stillPadding := true
		for len(d) > 0 {
			c := d
			if len(c) > maxContent {
				c = c[:maxContent]
			}
			d = d[len(c):]
			final := len(d) == 0
			var id []byte
			if first {
				id = uid
			}
			cmd := byte(cmdContinue)
			if isTLS && len(c) >= 6 && c[0] == 0x17 && c[1] == 0x03 && c[2] == 0x03 {
				// The inner TLS sends records it sealed itself: padding ends with this packet.
				stillPadding = false
				if final {
					cmd = cmdEnd
					if directOK {
						cmd = cmdDirect
					}
				}
				out = appendBlock(out, c, cmd, id, true)
				long = false
			} else if !sawHello && left <= 1 {
				// Not TLS inside (or not yet told): padding ends after the first packets.
				stillPadding = false
				cmd = cmdEnd
				out = appendBlock(out, c, cmd, id, long)
				out = append(out, d...)
				d = nil
			} else {
				if final && !stillPadding {
					cmd = cmdEnd
					if directOK {
						cmd = cmdDirect
					}
				}
				out = appendBlock(out, c, cmd, id, long)
			}
			first = false
			last = cmd
		}
		if _, err := t.Write(out); err != nil {
			return
		}
		switch last {
		case cmdDirect:
			logf("downlink direct")
			tcp.ReadFrom(up) // splice(2) between the sockets
			return
		case cmdEnd:
			logf("downlink padding ended")
			io.Copy(t, up)
			return
		}
	}
}

func main() {
	flag.Parse()
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		log.Fatal(err)
	}
	if *logPath != "" {
		if logFile, err = os.OpenFile(*logPath, os.O_CREATE|os.O_APPEND|os.O_WRONLY, 0o644); err != nil {
			log.Fatal(err)
		}
	}
	cfg := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13,
		SessionTicketsDisabled: *noTickets}
	if *origin {
		serveOrigin(cfg)
		return
	}
	id, err := hex.DecodeString(strings.ReplaceAll(*userID, "-", ""))
	if err != nil || len(id) != 16 {
		log.Fatal("-uuid: not a UUID")
	}
	ln, err := net.Listen("tcp", *listenAddr)
	if err != nil {
		log.Fatal(err)
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go handle(c, cfg, id)
	}
}

func serveOrigin(cfg *tls.Config) {
	chunk := make([]byte, 256*1024)
	mux := http.NewServeMux()
	mux.HandleFunc("/bytes/", func(w http.ResponseWriter, req *http.Request) {
		n, err := strconv.ParseInt(strings.TrimPrefix(req.URL.Path, "/bytes/"), 10, 64)
		if err != nil || n < 0 {
			http.Error(w, "bad length", http.StatusBadRequest)
			return
		}
		w.Header().Set("Content-Length", strconv.FormatInt(n, 10))
		for n > 0 {
			c := chunk
			if int64(len(c)) > n {
				c = c[:n]
			}
			if _, err := w.Write(c); err != nil {
				return
			}
			n -= int64(len(c))
		}
	})
	srv := &http.Server{Addr: *listenAddr, Handler: mux, TLSConfig: cfg,
		TLSNextProto: map[string]func(*http.Server, *tls.Conn, http.Handler){}} // HTTP/1.1 only
	log.Fatal(srv.ListenAndServeTLS("", ""))
}
