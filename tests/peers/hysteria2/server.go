// A Hysteria 2 test server for the core's end-to-end tests and benchmark, written
// from the public protocol document on quic-go's QUIC and HTTP/3 (an independent
// stack from the core's). It authenticates with an HTTP/3 POST /auth answered 233,
// answers everything else as a plain web server (404), takes over bidirectional
// streams that start with the TCPRequest frame type 0x401, and relays them to TCP.
//
// Modes for the client's bad-input tests: "badheader" (a TCPResponse cut short, then
// the stream ends), "hugemsg" (a message length of 2^62-1 followed by junk), "errmsg"
// (status Error with a message), "garbage" (random datagrams among the real ones on the
// client's 5-tuple), "silent" (UDP read and dropped: the handshake never completes).
package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"crypto/tls"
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
	"sync/atomic"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
	"golang.org/x/crypto/blake2b"
)

const tcpRequestID = 0x401

var (
	mode     = flag.String("mode", "normal", "normal|badheader|hugemsg|errmsg|garbage|silent")
	password = flag.String("password", "", "Hysteria-Auth value that is accepted")
	obfsPW   = flag.String("obfs", "", "salamander pre-shared key (empty: no obfuscation)")
	ccRX     = flag.String("ccrx", "auto", "Hysteria-CC-RX answered to the client")
	egress   = flag.String("egress", "", "local address the server's TCP connections leave from")
)

// ---- several UDP ports behind one packet connection (what a DNAT rule gives a real server) ----

type packet struct {
	data []byte
	from net.Addr
	via  *net.UDPConn
}

type multiPortConn struct {
	socks  []*net.UDPConn
	in     chan packet
	mu     sync.Mutex
	lastBy map[string]*net.UDPConn // the socket each client address was last seen on
	seen   map[int]bool
	closed chan struct{}
}

func listenPorts(host string, ports []int) (*multiPortConn, error) {
	c := &multiPortConn{in: make(chan packet, 4096), lastBy: map[string]*net.UDPConn{}, seen: map[int]bool{},
		closed: make(chan struct{})}
	for _, p := range ports {
		s, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP(host), Port: p})
		if err != nil {
			return nil, err
		}
		s.SetReadBuffer(8 << 20)
		s.SetWriteBuffer(8 << 20)
		c.socks = append(c.socks, s)
		go c.pump(s, p)
	}
	return c, nil
}

func (c *multiPortConn) pump(s *net.UDPConn, port int) {
	for {
		buf := make([]byte, 2048)
		n, from, err := s.ReadFrom(buf)
		if err != nil {
			return
		}
		c.mu.Lock()
		c.lastBy[from.String()] = s
		if !c.seen[port] {
			c.seen[port] = true
			fmt.Printf("port %d: first packet from %s\n", port, from)
		}
		c.mu.Unlock()
		select {
		case c.in <- packet{buf[:n], from, s}:
		case <-c.closed:
			return
		}
	}
}

func (c *multiPortConn) ReadFrom(b []byte) (int, net.Addr, error) {
	select {
	case p := <-c.in:
		return copy(b, p.data), p.from, nil
	case <-c.closed:
		return 0, nil, net.ErrClosed
	}
}

func (c *multiPortConn) WriteTo(b []byte, to net.Addr) (int, error) {
	c.mu.Lock()
	s := c.lastBy[to.String()]
	c.mu.Unlock()
	if s == nil {
		s = c.socks[0]
	}
	return s.WriteTo(b, to)
}

func (c *multiPortConn) Close() error {
	close(c.closed)
	for _, s := range c.socks {
		s.Close()
	}
	return nil
}
func (c *multiPortConn) LocalAddr() net.Addr                { return c.socks[0].LocalAddr() }
func (c *multiPortConn) SetDeadline(t time.Time) error      { return nil }
func (c *multiPortConn) SetReadDeadline(t time.Time) error  { return nil }
func (c *multiPortConn) SetWriteDeadline(t time.Time) error { return nil }

// ---- "Salamander": [8-byte salt][payload XOR BLAKE2b-256(key || salt)] per packet ----

type salamander struct {
	net.PacketConn
	key []byte
}

func (s *salamander) mask(salt, payload []byte) {
	h := blake2b.Sum256(append(append([]byte{}, s.key...), salt...))
	for i := range payload {
		payload[i] ^= h[i%32]
	}
}

func (s *salamander) ReadFrom(b []byte) (int, net.Addr, error) {
	buf := make([]byte, 2048)
	for {
		n, from, err := s.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, from, err
		}
		if n <= 8 {
			continue // not a packet of ours: dropped
		}
		p := buf[8:n]
		s.mask(buf[:8], p)
		return copy(b, p), from, nil
	}
}

func (s *salamander) WriteTo(b []byte, to net.Addr) (int, error) {
	out := make([]byte, 8+len(b))
	rand.Read(out[:8])
	copy(out[8:], b)
	s.mask(out[:8], out[8:])
	if _, err := s.PacketConn.WriteTo(out, to); err != nil {
		return 0, err
	}
	return len(b), nil
}

// ---- garbage among the real datagrams ----

type garbage struct {
	net.PacketConn
	n uint64
}

func (g *garbage) WriteTo(b []byte, to net.Addr) (int, error) {
	if atomic.AddUint64(&g.n, 1)%8 == 0 {
		junk := make([]byte, 1+int(g.n*37)%1400)
		rand.Read(junk)
		g.PacketConn.WriteTo(junk, to)
	}
	return g.PacketConn.WriteTo(b, to)
}

// ---- the proxy ----

var authed sync.Map // client address -> true once it passed /auth

func padding(n int) string {
	const abc = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
	b := make([]byte, n)
	rand.Read(b)
	for i := range b {
		b[i] = abc[int(b[i])%len(abc)]
	}
	return string(b)
}

func appendVarint(b []byte, v uint64) []byte {
	var buf bytes.Buffer
	quicvarint.Write(&buf, v)
	return append(b, buf.Bytes()...)
}

func writeResponse(w io.Writer, status byte, msg string) error {
	var b []byte
	b = append(b, status)
	b = appendVarint(b, uint64(len(msg)))
	b = append(b, msg...)
	pad := padding(64)
	b = appendVarint(b, uint64(len(pad)))
	b = append(b, pad...)
	_, err := w.Write(b)
	return err
}

func handleStream(str quic.Stream) {
	defer str.Close()
	r := bufio.NewReader(str)
	alen, err := quicvarint.Read(r)
	if err != nil || alen == 0 || alen > 2048 {
		str.CancelRead(1)
		return
	}
	addr := make([]byte, alen)
	if _, err := io.ReadFull(r, addr); err != nil {
		return
	}
	plen, err := quicvarint.Read(r)
	if err != nil || plen > 4096 {
		str.CancelRead(1)
		return
	}
	if _, err := io.CopyN(io.Discard, r, int64(plen)); err != nil {
		return
	}
	switch *mode {
	case "badheader":
		str.Write([]byte{0x00, 0x40}) // a two-byte varint cut after its first byte
		return
	case "hugemsg":
		b := appendVarint([]byte{0x00}, (1<<62)-1)
		str.Write(b)
		junk := make([]byte, 64<<10)
		for i := 0; i < 64; i++ {
			if _, err := str.Write(junk); err != nil {
				return
			}
		}
		return
	case "errmsg":
		writeResponse(str, 0x01, "target refused by the test server")
		return
	}
	d := net.Dialer{Timeout: 10 * time.Second}
	if *egress != "" {
		d.LocalAddr = &net.TCPAddr{IP: net.ParseIP(*egress)}
	}
	up, err := d.Dial("tcp", string(addr))
	if err != nil {
		writeResponse(str, 0x01, err.Error())
		return
	}
	defer up.Close()
	if err := writeResponse(str, 0x00, "Hello"); err != nil {
		return
	}
	done := make(chan struct{})
	go func() {
		io.Copy(up, r)
		up.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	io.Copy(str, up)
	str.Close()
	<-done
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "host:port[,port...]")
	cert := flag.String("cert", "", "PEM certificate")
	key := flag.String("key", "", "PEM key")
	flag.Parse()

	hp := strings.SplitN(*listen, ":", 2)
	var ports []int
	for _, p := range strings.Split(hp[1], ",") {
		n, err := strconv.Atoi(p)
		if err != nil {
			log.Fatalf("bad port %q", p)
		}
		ports = append(ports, n)
	}
	if *mode == "silent" {
		s, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP(hp[0]), Port: ports[0]})
		if err != nil {
			log.Fatal(err)
		}
		fmt.Println("listening (silent)")
		buf := make([]byte, 2048)
		for {
			if _, _, err := s.ReadFrom(buf); err != nil {
				return
			}
		}
	}

	var pc net.PacketConn
	if len(ports) == 1 && *mode == "normal" && *obfsPW == "" {
		// quic-go reads a plain UDP socket best (batched, with its own buffers), here
		// with the kernel's offloads under it.
		s, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP(hp[0]), Port: ports[0]})
		if err != nil {
			log.Fatal(err)
		}
		s.SetReadBuffer(8 << 20)
		s.SetWriteBuffer(8 << 20)
		pc = newOffloadConn(s)
	} else {
		mp, err := listenPorts(hp[0], ports)
		if err != nil {
			log.Fatal(err)
		}
		pc = mp
	}
	if *mode == "garbage" {
		pc = &garbage{PacketConn: pc}
	}
	if *obfsPW != "" {
		pc = &salamander{PacketConn: pc, key: []byte(*obfsPW)}
	}
	crt, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	tlsConf := http3.ConfigureTLSConfig(&tls.Config{Certificates: []tls.Certificate{crt}, MinVersion: tls.VersionTLS13})
	qconf := &quic.Config{
		MaxIncomingStreams:             1024,
		EnableDatagrams:                true,
		MaxIdleTimeout:                 30 * time.Second,
		InitialStreamReceiveWindow:     8 << 20,
		MaxStreamReceiveWindow:         8 << 20,
		InitialConnectionReceiveWindow: 20 << 20,
		MaxConnectionReceiveWindow:     20 << 20,
	}
	ln, err := quic.ListenEarly(pc, tlsConf, qconf)
	if err != nil {
		log.Fatal(err)
	}

	mux := http.NewServeMux()
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		if r.Method == http.MethodPost && r.URL.Path == "/auth" && r.Header.Get("Hysteria-Auth") == *password {
			fmt.Printf("auth ok from %s cc-rx=%s padding=%d\n", r.RemoteAddr, r.Header.Get("Hysteria-CC-RX"),
				len(r.Header.Get("Hysteria-Padding")))
			authed.Store(r.RemoteAddr, true)
			w.Header().Set("Hysteria-UDP", "false")
			w.Header().Set("Hysteria-CC-RX", *ccRX)
			w.Header().Set("Hysteria-Padding", padding(100))
			w.WriteHeader(233)
			return
		}
		fmt.Printf("not found: %s %s from %s\n", r.Method, r.URL.Path, r.RemoteAddr)
		http.NotFound(w, r)
	})
	srv := &http3.Server{
		Handler:    mux,
		QuicConfig: qconf,
		StreamHijacker: func(ft http3.FrameType, conn quic.Connection, str quic.Stream, err error) (bool, error) {
			if err != nil || ft != tcpRequestID {
				return false, nil
			}
			if _, ok := authed.Load(conn.RemoteAddr().String()); !ok {
				// Not a proxy connection: an unknown frame on a request stream is an error to a web server.
				return false, errors.New("unexpected frame")
			}
			go handleStream(str)
			return true, nil
		},
	}
	fmt.Println("listening")
	os.Stdout.Sync()
	log.Fatal(srv.ServeListener(ln))
}
