// A shadowsocks 2022 server (TCP) for the core's tests, written from the protocol
// document (SIP022) and its identity-header extension (SIP023). It shares no code
// with the core: Go's own AES-GCM, x/crypto's ChaCha20-Poly1305 and the
// lukechampine.com/blake3 package.
//
// -mode picks a misbehaviour for the client's tests: "ok" (a correct server),
// "bad-type", "bad-time", "bad-salt" (names another salt), "bad-tag" (a payload chunk
// that does not open), "stall" (reads the request, never answers), "short" (half a
// header, then the end), "replay" (the same response salt on every connection).
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"strconv"
	"strings"
	"sync"
	"time"

	"golang.org/x/crypto/chacha20poly1305"
	"lukechampine.com/blake3"
)

const (
	sessionContext  = "shadowsocks 2022 session subkey"
	identityContext = "shadowsocks 2022 identity subkey"
	maxPadding      = 900
	maxSkew         = 30
)

var (
	method    string
	keyLen    int
	serverPSK []byte
	users     = map[[16]byte][]byte{} // BLAKE3(uPSK)[0..16] -> uPSK
	mode      string
	salts     = struct {
		sync.Mutex
		seen map[string]time.Time
	}{seen: map[string]time.Time{}}
	fixedSalt []byte
)

func newAEAD(key []byte) cipher.AEAD {
	if strings.Contains(method, "chacha20") {
		a, err := chacha20poly1305.New(key)
		if err != nil {
			panic(err)
		}
		return a
	}
	b, err := aes.NewCipher(key)
	if err != nil {
		panic(err)
	}
	a, err := cipher.NewGCM(b)
	if err != nil {
		panic(err)
	}
	return a
}

// One direction of a session: the AEAD with a little-endian nonce counter.
type dir struct {
	aead  cipher.AEAD
	nonce [12]byte
}

func (d *dir) next() []byte {
	n := append([]byte(nil), d.nonce[:]...)
	for i := range d.nonce {
		d.nonce[i]++
		if d.nonce[i] != 0 {
			break
		}
	}
	return n
}

func (d *dir) seal(p []byte) []byte          { return d.aead.Seal(nil, d.next(), p, nil) }
func (d *dir) open(c []byte) ([]byte, error) { return d.aead.Open(nil, d.next(), c, nil) }

func subkey(ctx string, key, salt []byte) []byte {
	out := make([]byte, keyLen)
	blake3.DeriveKey(out, ctx, append(append([]byte(nil), key...), salt...))
	return out
}

func rememberSalt(s []byte) bool {
	salts.Lock()
	defer salts.Unlock()
	now := time.Now()
	for k, t := range salts.seen {
		if now.Sub(t) > 60*time.Second {
			delete(salts.seen, k)
		}
	}
	if _, ok := salts.seen[string(s)]; ok {
		return false
	}
	salts.seen[string(s)] = now
	return true
}

func readChunk(c net.Conn, d *dir, n int) ([]byte, error) {
	buf := make([]byte, n+16)
	if _, err := io.ReadFull(c, buf); err != nil {
		return nil, err
	}
	return d.open(buf)
}

// Refuses a request the way the document asks: no answer, and the socket drained
// until the client gives up, so the bytes consumed are not shown.
func refuse(c net.Conn, why string) {
	log.Printf("refused %s: %s", c.RemoteAddr(), why)
	c.(*net.TCPConn).CloseWrite()
	io.Copy(io.Discard, c)
}

func serve(c net.Conn) {
	defer c.Close()
	salt := make([]byte, keyLen)
	if _, err := io.ReadFull(c, salt); err != nil {
		return
	}
	psk := serverPSK
	if len(users) > 0 {
		// The identity header: the user key's hash under the identity subkey.
		var id [16]byte
		if _, err := io.ReadFull(c, id[:]); err != nil {
			return
		}
		b, _ := aes.NewCipher(subkey(identityContext, serverPSK, salt))
		var plain [16]byte
		b.Decrypt(plain[:], id[:])
		u, ok := users[plain]
		if !ok {
			refuse(c, "unknown user")
			return
		}
		psk = u
	}
	req := &dir{aead: newAEAD(subkey(sessionContext, psk, salt))}
	fixed, err := readChunk(c, req, 11)
	if err != nil {
		refuse(c, "fixed header: "+err.Error())
		return
	}
	if fixed[0] != 0 {
		refuse(c, "request header type "+strconv.Itoa(int(fixed[0])))
		return
	}
	ts := int64(binary.BigEndian.Uint64(fixed[1:9]))
	if d := time.Now().Unix() - ts; d > maxSkew || d < -maxSkew {
		refuse(c, fmt.Sprintf("timestamp %d s off", d))
		return
	}
	if !rememberSalt(salt) {
		refuse(c, "replayed salt")
		return
	}
	vl := int(binary.BigEndian.Uint16(fixed[9:11]))
	vh, err := readChunk(c, req, vl)
	if err != nil {
		refuse(c, "variable header: "+err.Error())
		return
	}
	target, rest, err := parseAddr(vh)
	if err != nil {
		refuse(c, err.Error())
		return
	}
	if len(rest) < 2 {
		refuse(c, "no padding length")
		return
	}
	pad := int(binary.BigEndian.Uint16(rest[:2]))
	if pad > maxPadding || 2+pad > len(rest) {
		refuse(c, "padding beyond the header")
		return
	}
	payload := rest[2+pad:]
	if pad == 0 && len(payload) == 0 {
		refuse(c, "neither padding nor payload")
		return
	}
	if mode == "stall" {
		io.Copy(io.Discard, c)
		return
	}
	up, err := net.DialTimeout("tcp", target, 10*time.Second)
	if err != nil {
		log.Printf("dial %s: %v", target, err)
		return
	}
	defer up.Close()
	if _, err := up.Write(payload); err != nil {
		return
	}
	go func() {
		// Client to target: length chunk, payload chunk, again.
		for {
			l, err := readChunk(c, req, 2)
			if err != nil {
				break
			}
			p, err := readChunk(c, req, int(binary.BigEndian.Uint16(l)))
			if err != nil {
				log.Printf("request chunk: %v", err)
				break
			}
			if _, err := up.Write(p); err != nil {
				break
			}
		}
		up.(*net.TCPConn).CloseWrite()
	}()
	respond(c, up, salt, psk)
}

// Target to client: salt and the fixed header with the first payload, then chunks.
func respond(c, up net.Conn, reqSalt, psk []byte) {
	buf := make([]byte, 0xFFFF)
	n, err := up.Read(buf)
	if n == 0 {
		return
	}
	salt := make([]byte, keyLen)
	rand.Read(salt)
	if mode == "replay" {
		salt = fixedSalt
	}
	resp := &dir{aead: newAEAD(subkey(sessionContext, psk, salt))}
	h := make([]byte, 1+8+keyLen+2)
	h[0] = 1
	ts := time.Now().Unix()
	if mode == "bad-type" {
		h[0] = 0
	}
	if mode == "bad-time" {
		ts -= 45
	}
	binary.BigEndian.PutUint64(h[1:9], uint64(ts))
	copy(h[9:], reqSalt)
	if mode == "bad-salt" {
		h[9] ^= 1
	}
	binary.BigEndian.PutUint16(h[9+keyLen:], uint16(n))
	out := append(append([]byte(nil), salt...), resp.seal(h)...)
	if mode == "short" {
		c.Write(out[:len(out)/2])
		return
	}
	out = append(out, resp.seal(buf[:n])...)
	if mode == "bad-tag" {
		out[len(out)-1] ^= 0x40
	}
	if _, err := c.Write(out); err != nil {
		return
	}
	if mode == "bad-tag" {
		io.Copy(io.Discard, c)
		return
	}
	for err == nil {
		n, err = up.Read(buf)
		if n > 0 {
			l := make([]byte, 2)
			binary.BigEndian.PutUint16(l, uint16(n))
			chunk := append(resp.seal(l), resp.seal(buf[:n])...)
			if _, werr := c.Write(chunk); werr != nil {
				return
			}
		}
	}
	c.(*net.TCPConn).CloseWrite()
}

func parseAddr(b []byte) (string, []byte, error) {
	if len(b) < 1 {
		return "", nil, errors.New("empty address")
	}
	var host string
	switch b[0] {
	case 1:
		if len(b) < 7 {
			return "", nil, errors.New("short IPv4 address")
		}
		host, b = net.IP(b[1:5]).String(), b[5:]
	case 3:
		if len(b) < 2 || len(b) < 2+int(b[1])+2 {
			return "", nil, errors.New("short domain address")
		}
		host, b = string(b[2:2+int(b[1])]), b[2+int(b[1]):]
	case 4:
		if len(b) < 19 {
			return "", nil, errors.New("short IPv6 address")
		}
		host, b = net.IP(b[1:17]).String(), b[17:]
	default:
		return "", nil, fmt.Errorf("address type %d", b[0])
	}
	port := binary.BigEndian.Uint16(b[:2])
	return net.JoinHostPort(host, strconv.Itoa(int(port))), b[2:], nil
}

func decodeKey(s string) []byte {
	k, err := base64.StdEncoding.DecodeString(s)
	if err != nil || len(k) != keyLen {
		log.Fatalf("key %q: not %d bytes of base64", s, keyLen)
	}
	return k
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	flag.StringVar(&method, "method", "2022-blake3-aes-128-gcm", "method")
	psk := flag.String("psk", "", "the server key (the identity key when -users is given)")
	userList := flag.String("users", "", "comma-separated user keys (multi-user with identity headers)")
	flag.StringVar(&mode, "mode", "ok", "behaviour")
	flag.Parse()
	switch method {
	case "2022-blake3-aes-128-gcm":
		keyLen = 16
	case "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305":
		keyLen = 32
	default:
		log.Fatalf("unknown method %q", method)
	}
	serverPSK = decodeKey(*psk)
	if *userList != "" {
		for _, u := range strings.Split(*userList, ",") {
			k := decodeKey(u)
			var id [16]byte
			h := blake3.Sum256(k)
			copy(id[:], h[:16])
			users[id] = k
		}
	}
	fixedSalt = make([]byte, keyLen)
	rand.Read(fixedSalt)
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(ln.Addr().String())
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go serve(c)
	}
}
