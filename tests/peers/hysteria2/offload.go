// The kernel's UDP offloads for quic-go 0.29, which has neither: it writes one datagram
// per system call and reads datagrams of at most 1452 bytes. On loopback that makes the
// test server spend its time in system calls and limits what a client can be shown to
// carry, where the TCP servers it is compared with get the kernel's TSO/GRO for free.
//
// Sending (GSO, UDP_SEGMENT): packets quic-go writes go to a queue; one goroutine takes
// what has gathered and sends runs of equal-sized packets to one address (the last may be
// shorter) in one sendmsg that the kernel cuts into datagrams.
// Receiving (GRO, UDP_GRO): the kernel hands over runs of datagrams joined; they are cut
// back into packets for quic-go's batch reads.
package main

import (
	"errors"
	"log"
	"net"
	"syscall"
	"unsafe"

	"golang.org/x/net/ipv4"
	"golang.org/x/sys/unix"
)

const (
	udpSegment = 103 // UDP_SEGMENT (linux/udp.h); x/sys of this Debian lacks the names
	udpGRO     = 104 // UDP_GRO
	maxSegs    = 64  // the kernel's limit per GSO send
	maxGSO     = 65000
	groSlots   = 8
	groSlot    = 65536
)

type outPacket struct {
	buf  *[1500]byte
	n    int
	addr *net.UDPAddr
}

type offloadConn struct {
	*net.UDPConn
	batch *ipv4.PacketConn

	gso  bool
	out  chan outPacket
	free chan *[1500]byte

	gro  bool
	big  []ipv4.Message
	segs []segment // packets of the last read not yet handed out, from pos on
	pos  int
}

type segment struct {
	data []byte
	addr net.Addr
}

func newOffloadConn(c *net.UDPConn) *offloadConn {
	o := &offloadConn{UDPConn: c, batch: ipv4.NewPacketConn(c)}
	raw, err := c.SyscallConn()
	if err != nil {
		return o
	}
	raw.Control(func(fd uintptr) {
		if _, err := unix.GetsockoptInt(int(fd), unix.IPPROTO_UDP, udpSegment); err == nil {
			o.gso = true
		}
		if unix.SetsockoptInt(int(fd), unix.IPPROTO_UDP, udpGRO, 1) == nil {
			o.gro = true
		}
	})
	if o.gso {
		o.out = make(chan outPacket, 1024)
		o.free = make(chan *[1500]byte, 1100)
		go o.sender()
	}
	if o.gro {
		o.big = make([]ipv4.Message, groSlots)
		for i := range o.big {
			o.big[i].Buffers = [][]byte{make([]byte, groSlot)}
			o.big[i].OOB = make([]byte, 128)
		}
	}
	log.Printf("UDP offloads: GSO %v, GRO %v", o.gso, o.gro)
	return o
}

// WriteMsgUDP is how quic-go sends (its OOBCapablePacketConn): the packet is copied, as
// quic-go reuses its buffer once this returns, and queued. A full queue blocks, which
// holds quic-go's own send queue back as a slow socket would.
func (o *offloadConn) WriteMsgUDP(b, oob []byte, addr *net.UDPAddr) (int, int, error) {
	if !o.gso || len(b) > 1500 || len(oob) > 0 { // packet info: sent as it is
		return o.UDPConn.WriteMsgUDP(b, oob, addr)
	}
	var buf *[1500]byte
	select {
	case buf = <-o.free:
	default:
		buf = new([1500]byte)
	}
	copy(buf[:], b)
	o.out <- outPacket{buf: buf, n: len(b), addr: addr}
	return len(b), 0, nil
}

func (o *offloadConn) sender() {
	flat := make([]byte, 0, maxGSO+1500)
	oob := make([]byte, unix.CmsgSpace(2))
	h := (*unix.Cmsghdr)(unsafe.Pointer(&oob[0]))
	h.Level = unix.IPPROTO_UDP
	h.Type = udpSegment
	h.SetLen(unix.CmsgLen(2))
	var held *outPacket
	for {
		var first outPacket
		if held != nil {
			first, held = *held, nil
		} else {
			var ok bool
			if first, ok = <-o.out; !ok {
				return
			}
		}
		flat = append(flat[:0], first.buf[:first.n]...)
		seg, segs, addr := first.n, 1, first.addr
		o.release(first.buf)
	gather:
		for segs < maxSegs && len(flat)+seg <= maxGSO && first.n == seg {
			select {
			case p := <-o.out:
				if p.n > seg || !p.addr.IP.Equal(addr.IP) || p.addr.Port != addr.Port {
					held = &p // starts the next run
					break gather
				}
				flat = append(flat, p.buf[:p.n]...)
				segs++
				o.release(p.buf)
				if p.n < seg {
					break gather // a shorter packet ends a run
				}
			default:
				break gather
			}
		}
		var err error
		if segs == 1 {
			_, _, err = o.UDPConn.WriteMsgUDP(flat, nil, addr)
		} else {
			*(*uint16)(unsafe.Pointer(&oob[unix.CmsgLen(0)])) = uint16(seg)
			_, _, err = o.UDPConn.WriteMsgUDP(flat, oob, addr)
			if errors.Is(err, syscall.EIO) || errors.Is(err, syscall.EINVAL) {
				// The device cannot segment after all: one datagram at a time.
				for off := 0; off < len(flat); off += seg {
					end := off + seg
					if end > len(flat) {
						end = len(flat)
					}
					o.UDPConn.WriteMsgUDP(flat[off:end], nil, addr)
				}
				err = nil
			}
		}
		_ = err // a lost send is QUIC's to recover, as for any dropped datagram
	}
}

func (o *offloadConn) release(b *[1500]byte) {
	select {
	case o.free <- b:
	default:
	}
}

// ReadBatch is how quic-go reads (its batchConn): with GRO each datagram the kernel
// returns may hold several packets of one size, handed out one per message.
func (o *offloadConn) ReadBatch(ms []ipv4.Message, flags int) (int, error) {
	if !o.gro {
		return o.batch.ReadBatch(ms, flags)
	}
	if o.pos == len(o.segs) {
		o.segs, o.pos = o.segs[:0], 0
		for i := range o.big {
			o.big[i].Buffers[0] = o.big[i].Buffers[0][:groSlot]
		}
		n, err := o.batch.ReadBatch(o.big, flags)
		if n == 0 || err != nil {
			return 0, err
		}
		for i := 0; i < n; i++ {
			m := &o.big[i]
			data := m.Buffers[0][:m.N]
			seg := len(data)
			if cms, err := unix.ParseSocketControlMessage(m.OOB[:m.NN]); err == nil {
				for _, c := range cms {
					if c.Header.Level == unix.IPPROTO_UDP && c.Header.Type == udpGRO && len(c.Data) >= 2 {
						if s := int(*(*uint16)(unsafe.Pointer(&c.Data[0]))); s > 0 {
							seg = s
						}
					}
				}
			}
			for off := 0; off < len(data); off += seg {
				end := off + seg
				if end > len(data) {
					end = len(data)
				}
				o.segs = append(o.segs, segment{data[off:end], m.Addr})
			}
		}
	}
	k := 0
	for ; k < len(ms) && o.pos < len(o.segs); k++ {
		s := o.segs[o.pos]
		o.pos++
		ms[k].N = copy(ms[k].Buffers[0], s.data)
		ms[k].NN = 0
		ms[k].Flags = 0
		ms[k].Addr = s.addr
	}
	return k, nil
}
