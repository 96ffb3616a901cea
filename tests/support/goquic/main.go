// An independent DNS-over-QUIC and DNS-over-HTTPS (HTTP/3) server for the tests, on another QUIC
// stack than the client's. It forwards every query over UDP (TCP when truncated) to one upstream.
//
// It prints "ready doq=<port> h3=<port>" once both listeners are up, and one line per connection
// after its handshake: "conn <doq|h3> resumed=<bool> 0rtt=<bool>". It stops when its standard
// input closes, so a test that dies takes it along.
package main

import (
	"context"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

var out sync.Mutex

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
}

var udpConns = sync.Pool{}

// forward asks the upstream over UDP, and again over TCP when the reply is truncated. UDP sockets
// are reused from query to query, so the server's own cost stays small beside the client's.
func forward(upstream string, q []byte) ([]byte, error) {
	c, _ := udpConns.Get().(net.Conn)
	if c == nil {
		var err error
		if c, err = net.DialTimeout("udp", upstream, 2*time.Second); err != nil {
			return nil, err
		}
	}
	c.SetDeadline(time.Now().Add(3 * time.Second))
	if _, err := c.Write(q); err != nil {
		c.Close()
		return nil, err
	}
	buf := make([]byte, 65535)
	var n int
	for {
		var err error
		if n, err = c.Read(buf); err != nil {
			c.Close()
			return nil, err
		}
		// A late reply to an earlier query on this socket is skipped.
		if n >= 2 && buf[0] == q[0] && buf[1] == q[1] {
			break
		}
	}
	udpConns.Put(c)
	if n < 3 || buf[2]&0x02 == 0 {
		return buf[:n], nil
	}
	t, err := net.DialTimeout("tcp", upstream, 2*time.Second)
	if err != nil {
		return nil, err
	}
	defer t.Close()
	t.SetDeadline(time.Now().Add(3 * time.Second))
	msg := make([]byte, 2+len(q))
	binary.BigEndian.PutUint16(msg, uint16(len(q)))
	copy(msg[2:], q)
	if _, err := t.Write(msg); err != nil {
		return nil, err
	}
	if _, err := io.ReadFull(t, buf[:2]); err != nil {
		return nil, err
	}
	l := binary.BigEndian.Uint16(buf)
	if _, err := io.ReadFull(t, buf[:l]); err != nil {
		return nil, err
	}
	return buf[:l], nil
}

func logHandshake(kind string, c quic.EarlyConnection) {
	go func() {
		select {
		case <-c.HandshakeComplete().Done():
			st := c.ConnectionState().TLS
			say("conn %s resumed=%v 0rtt=%v", kind, st.DidResume, st.Used0RTT)
		case <-c.Context().Done():
		}
	}()
}

func serveDoQ(ln quic.EarlyListener, upstream string) {
	for {
		c, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		logHandshake("doq", c)
		go func() {
			for {
				s, err := c.AcceptStream(context.Background())
				if err != nil {
					return
				}
				go func() {
					defer s.Close()
					var l [2]byte
					if _, err := io.ReadFull(s, l[:]); err != nil {
						s.CancelRead(2)
						return
					}
					q := make([]byte, binary.BigEndian.Uint16(l[:]))
					if _, err := io.ReadFull(s, q); err != nil {
						s.CancelRead(2)
						return
					}
					r, err := forward(upstream, q)
					if err != nil {
						s.CancelWrite(1)
						return
					}
					msg := make([]byte, 2+len(r))
					binary.BigEndian.PutUint16(msg, uint16(len(r)))
					copy(msg[2:], r)
					s.Write(msg)
				}()
			}
		}()
	}
}

// loggingListener reports each HTTP/3 connection's handshake.
type loggingListener struct{ quic.EarlyListener }

func (l loggingListener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err == nil {
		logHandshake("h3", c)
	}
	return c, err
}

func dohHandler(upstream string) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		var q []byte
		var err error
		switch r.Method {
		case http.MethodGet:
			q, err = base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
		case http.MethodPost:
			q, err = io.ReadAll(r.Body)
		default:
			http.Error(w, "method", http.StatusMethodNotAllowed)
			return
		}
		if err != nil || len(q) < 12 {
			http.Error(w, "bad query", http.StatusBadRequest)
			return
		}
		reply, err := forward(upstream, q)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		w.Header().Set("Content-Type", "application/dns-message")
		w.Write(reply)
	})
}

func main() {
	cert := flag.String("cert", "", "certificate chain (PEM)")
	key := flag.String("key", "", "private key (PEM)")
	doqAddr := flag.String("doq", "127.0.0.1:0", "DNS-over-QUIC listen address")
	h3Addr := flag.String("h3", "127.0.0.1:0", "DNS-over-HTTPS (HTTP/3) listen address")
	upstream := flag.String("upstream", "", "plain DNS upstream host:port")
	idle := flag.Duration("idle", 30*time.Second, "idle timeout")
	tlsAddr := flag.String("tls", "127.0.0.1:0", "DNS-over-HTTPS over TLS (HTTP/1.1 and HTTP/2) listen address")
	stall := flag.Bool("stall-tcp", false, "accept TCP on the HTTP/3 port and never answer (QUIC wins the race)")
	flag.Parse()

	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	// A fixed stateless reset key, as a deployed server keeps across restarts: a client that talks
	// to a restarted server learns at once that its connection is gone.
	qconf := &quic.Config{MaxIdleTimeout: *idle, MaxIncomingStreams: 100,
		StatelessResetKey: []byte("ombrix-dns test stateless reset")}

	doqTLS := &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"doq"}}
	doq, err := quic.ListenAddrEarly(*doqAddr, doqTLS, qconf)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	h3TLS := http3.ConfigureTLSConfig(&tls.Config{Certificates: []tls.Certificate{pair}})
	h3ln, err := quic.ListenAddrEarly(*h3Addr, h3TLS, qconf)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	mux := http.NewServeMux()
	mux.Handle("/dns-query", dohHandler(*upstream))
	srv := &http3.Server{Handler: mux, QuicConfig: qconf}
	go serveDoQ(doq, *upstream)
	go srv.ServeListener(loggingListener{h3ln})

	// DNS over HTTPS over TCP on a port of its own, with no QUIC beside it.
	tl, err := net.Listen("tcp", *tlsAddr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	tcpTLS := &tls.Config{Certificates: []tls.Certificate{pair}}
	go (&http.Server{Handler: mux, TLSConfig: tcpTLS}).ServeTLS(tl, "", "")
	h3Port := h3ln.Addr().(*net.UDPAddr).Port
	if *stall {
		sl, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", h3Port))
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		go func() {
			var held []net.Conn
			for {
				c, err := sl.Accept()
				if err != nil {
					return
				}
				held = append(held, c)
			}
		}()
	}

	say("ready doq=%d h3=%d tls=%d", doq.Addr().(*net.UDPAddr).Port, h3Port, tl.Addr().(*net.TCPAddr).Port)
	io.Copy(io.Discard, os.Stdin)
	doq.Close()
	h3ln.Close()
}
