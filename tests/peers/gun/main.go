// A gun (gRPC "Tun" stream) front for tests: every stream POSTed to /<service>/Tun is
// piped to a TCP backend. Written from the gRPC over HTTP/2 wire format (Length-Prefixed-
// Message: 1-byte compressed flag, 4-byte big-endian length, message) and the protobuf
// encoding (a Hunk is message { bytes data = 1; }), not from any client's code.
//
// Misbehaviour for tests, chosen by the first client bytes of a stream containing
// "zorv-bad=<mode>": "wronglen" (a Hunk whose inner length disagrees with the message
// length), "huge" (a message announcing 4 GiB, then the stream ends), "reset" (the stream
// is reset).
package main

import (
	"bytes"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"io"
	"log"
	"net"
	"net/http"
	"strings"
	"sync"

	"golang.org/x/net/http2"
	"golang.org/x/net/http2/h2c"
)

var (
	listen  = flag.String("listen", "127.0.0.1:0", "address to listen on")
	backend = flag.String("backend", "", "TCP address every stream is piped to")
	service = flag.String("service", "", "gRPC service name")
	cert    = flag.String("cert", "", "PEM certificate (TLS); none means h2c")
	key     = flag.String("key", "", "PEM key")
)

func readVarint(r io.ByteReader) (uint64, error) {
	var v uint64
	for shift := uint(0); shift < 64; shift += 7 {
		b, err := r.ReadByte()
		if err != nil {
			return 0, err
		}
		v |= uint64(b&0x7f) << shift
		if b < 0x80 {
			return v, nil
		}
	}
	return 0, errors.New("varint too long")
}

// hunkData returns field 1 of a protobuf message, skipping any other field.
func hunkData(msg []byte) ([]byte, error) {
	r := bytes.NewReader(msg)
	var data []byte
	for r.Len() > 0 {
		tag, err := readVarint(r)
		if err != nil {
			return nil, err
		}
		switch tag & 7 {
		case 0:
			if _, err := readVarint(r); err != nil {
				return nil, err
			}
		case 1:
			if _, err := r.Seek(8, io.SeekCurrent); err != nil {
				return nil, err
			}
		case 5:
			if _, err := r.Seek(4, io.SeekCurrent); err != nil {
				return nil, err
			}
		case 2:
			n, err := readVarint(r)
			if err != nil || n > uint64(r.Len()) {
				return nil, errors.New("bad length-delimited field")
			}
			b := make([]byte, n)
			io.ReadFull(r, b)
			if tag>>3 == 1 {
				data = append(data, b...)
			}
		default:
			return nil, errors.New("unknown wire type")
		}
	}
	return data, nil
}

func hunk(data []byte) []byte {
	var body []byte
	body = append(body, 0x0a)
	body = binary.AppendUvarint(body, uint64(len(data)))
	body = append(body, data...)
	out := make([]byte, 5, 5+len(body))
	binary.BigEndian.PutUint32(out[1:], uint32(len(body)))
	return append(out, body...)
}

func tun(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost || r.URL.Path != "/"+*service+"/Tun" ||
		!strings.HasPrefix(r.Header.Get("Content-Type"), "application/grpc") {
		http.Error(w, "not a gun stream", http.StatusNotFound)
		return
	}
	w.Header().Set("Content-Type", "application/grpc")
	w.Header().Set("Trailer", "Grpc-Status")
	w.WriteHeader(http.StatusOK)
	fl := w.(http.Flusher)
	fl.Flush()

	var prefix [5]byte
	readMsg := func() ([]byte, error) {
		if _, err := io.ReadFull(r.Body, prefix[:]); err != nil {
			return nil, err
		}
		if prefix[0] != 0 {
			return nil, errors.New("compressed message")
		}
		msg := make([]byte, binary.BigEndian.Uint32(prefix[1:]))
		if _, err := io.ReadFull(r.Body, msg); err != nil {
			return nil, err
		}
		return hunkData(msg)
	}
	conn, err := net.Dial("tcp", *backend)
	if err != nil {
		return
	}
	defer conn.Close()
	var mu sync.Mutex
	bad := false
	done := make(chan struct{})
	go func() {
		defer close(done)
		buf := make([]byte, 32*1024)
		for {
			n, err := conn.Read(buf)
			if n > 0 {
				mu.Lock()
				if bad {
					mu.Unlock()
					return
				}
				_, werr := w.Write(hunk(buf[:n]))
				fl.Flush()
				mu.Unlock()
				if werr != nil {
					return
				}
			}
			if err != nil {
				return
			}
		}
	}()
	for i := 0; ; i++ {
		d, err := readMsg()
		if err != nil {
			conn.(*net.TCPConn).CloseWrite()
			break
		}
		// The marker sits in the client's first bytes: the first message or, after a
		// protocol header sent alone, the second.
		if j := bytes.Index(d, []byte("zorv-bad=")); i < 2 && j >= 0 {
			mode := string(d[j+9:])
			mu.Lock()
			bad = true
			switch {
			case strings.HasPrefix(mode, "wronglen"):
				m := hunk([]byte("0123456789"))
				m[6] = 40 // the Hunk claims more than the message holds
				w.Write(m)
			case strings.HasPrefix(mode, "huge"):
				// A vless answer's first bytes, then the stream ends 4 GiB early.
				w.Write([]byte{0, 0xff, 0xff, 0xff, 0xff, 0x0a, 0xf9, 0xff, 0xff, 0xff, 0x0f, 0, 0, 'x', 'y'})
			case strings.HasPrefix(mode, "reset"):
				mu.Unlock()
				panic(http.ErrAbortHandler) // resets the stream
			}
			fl.Flush()
			mu.Unlock()
			return
		}
		if _, err := conn.Write(d); err != nil {
			break
		}
	}
	<-done
	w.Header().Set("Grpc-Status", "0")
}
func main() {
	flag.Parse()
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	log.SetFlags(0)
	// The chosen port, for the test to read.
	log.Printf("listening %s", ln.Addr())
	h2s := &http2.Server{}
	if *cert == "" {
		srv := &http.Server{Handler: h2c.NewHandler(http.HandlerFunc(tun), h2s)}
		log.Fatal(srv.Serve(ln))
	}
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	srv := &http.Server{Handler: http.HandlerFunc(tun)}
	http2.ConfigureServer(srv, h2s)
	srv.TLSConfig.Certificates = []tls.Certificate{pair}
	log.Fatal(srv.Serve(tls.NewListener(ln, srv.TLSConfig)))
}
