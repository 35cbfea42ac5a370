// A QUIC peer on another stack (quic-go), for checking that the direct path
// speaks plain QUIC: the path's application protocol and server name, a
// self-signed certificate of its own, the other side's certificate pinned by
// its SHA-256 digest, and DATAGRAM frames.
//
// It serves one connection (or dials one), echoes every datagram it receives
// and reports what happens on standard output, one event a line:
//
//	fingerprint HEX            its own certificate's digest, first of all
//	listening PORT             (server) ready on 127.0.0.1:PORT
//	established ALPN SNI       the handshake completed (SNI: what the client asked for)
//	datagrams on|off           whether the other side takes datagrams
//	parameters IDLE_MS DATAGRAM_FRAME   the other side's max_idle_timeout and
//	                           max_datagram_frame_size transport parameters
//	key-update GENERATION REMOTE   a key update (REMOTE: the other side began it)
//	dropped TYPE REASON        a packet it threw away
//	refused TEXT               its pinning check refused the other side's certificate
//	datagram SIZE SUM          a datagram arrived (SUM: its bytes added, mod 2^32)
//	sent COUNT                 a `send` command's datagrams are all queued
//	send-failed TEXT           a datagram could not be sent
//	closed KIND CODE REMOTE REASON   the connection ended (KIND: application,
//	                           transport, idle, handshake-timeout, reset, version
//	                           (REASON: the versions the server offered), other)
//	error TEXT                 anything else that went wrong
//
// Commands come on standard input, one a line (a client first waits for a
// line `dial`, so that the other side can admit its certificate first):
//
//	send SIZE COUNT            sends COUNT datagrams of SIZE bytes (byte i is i+n, n the datagram's index)
//	echo on|off                echoing received datagrams (on at the start)
//	close CODE REASON...       closes with an application error code and reason
//
// The end of standard input closes the connection with code 0 and ends the
// program; so does the connection ending.
package main

import (
	"bufio"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"math/big"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

const (
	alpn       = "korvitane-net-v2"
	serverName = "korvitane"
)

var (
	out   = bufio.NewWriter(os.Stdout)
	outMu sync.Mutex
)

func report(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(out, format+"\n", args...)
	out.Flush()
}

func fail(format string, args ...interface{}) {
	report("error "+format, args...)
	os.Exit(1)
}

// selfSigned makes an ECDSA P-256 certificate signed by its own key, as the
// path's members have.
func selfSigned() tls.Certificate {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		fail("key: %v", err)
	}
	serial, _ := rand.Int(rand.Reader, big.NewInt(1<<62))
	template := x509.Certificate{
		SerialNumber: serial,
		Subject:      pkix.Name{CommonName: "quic-interop-peer"},
		DNSNames:     []string{"quic-interop-peer"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth, x509.ExtKeyUsageClientAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, &template, &template, &key.PublicKey, key)
	if err != nil {
		fail("certificate: %v", err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

// pinned accepts exactly the certificate whose SHA-256 digest is `want`; a
// refusal ends the handshake with the bad_certificate alert.
func pinned(want []byte) func([][]byte, [][]*x509.Certificate) error {
	return func(raw [][]byte, _ [][]*x509.Certificate) error {
		if len(raw) == 0 {
			report("refused no certificate")
			return errors.New("no certificate")
		}
		got := sha256.Sum256(raw[0])
		if string(got[:]) != string(want) {
			report("refused fingerprint %s", hex.EncodeToString(got[:]))
			return errors.New("certificate not pinned")
		}
		return nil
	}
}

func closeKind(err error) string {
	var app *quic.ApplicationError
	var transport *quic.TransportError
	var idle *quic.IdleTimeoutError
	var handshake *quic.HandshakeTimeoutError
	var reset *quic.StatelessResetError
	var negotiation *quic.VersionNegotiationError
	switch {
	case errors.As(err, &app):
		return fmt.Sprintf("application %d %t %s", app.ErrorCode, app.Remote, app.ErrorMessage)
	case errors.As(err, &transport):
		return fmt.Sprintf("transport %d %t %s", uint64(transport.ErrorCode), transport.Remote, transport.ErrorMessage)
	case errors.As(err, &idle):
		return "idle 0 false"
	case errors.As(err, &handshake):
		return "handshake-timeout 0 false"
	case errors.As(err, &reset):
		return "reset 0 true"
	case errors.As(err, &negotiation):
		return fmt.Sprintf("version 0 true %v", negotiation.Theirs)
	default:
		return "other 0 false " + strings.ReplaceAll(err.Error(), "\n", " ")
	}
}

func sum(b []byte) uint32 {
	var s uint32
	for _, x := range b {
		s += uint32(x)
	}
	return s
}

// tracer reports what the connection's own events show of the other side.
type tracer struct{ logging.NullTracer }

func (tracer) TracerForConnection(context.Context, logging.Perspective, logging.ConnectionID) logging.ConnectionTracer {
	return connectionTracer{}
}

// DroppedPacket: one thrown away before any connection took it.
func (tracer) DroppedPacket(_ net.Addr, t logging.PacketType, _ logging.ByteCount, reason logging.PacketDropReason) {
	report("dropped %v %s", t, dropReasons[reason])
}

type connectionTracer struct{ logging.NullConnectionTracer }

func (connectionTracer) ReceivedTransportParameters(p *logging.TransportParameters) {
	report("parameters %d %d", p.MaxIdleTimeout.Milliseconds(), p.MaxDatagramFrameSize)
}

func (connectionTracer) UpdatedKey(generation logging.KeyPhase, remote bool) {
	report("key-update %d %t", generation, remote)
}

var dropReasons = map[logging.PacketDropReason]string{
	logging.PacketDropKeyUnavailable:               "key-unavailable",
	logging.PacketDropUnknownConnectionID:          "unknown-connection-id",
	logging.PacketDropHeaderParseError:             "header-parse-error",
	logging.PacketDropPayloadDecryptError:          "payload-decrypt-error",
	logging.PacketDropProtocolViolation:            "protocol-violation",
	logging.PacketDropDOSPrevention:                "dos-prevention",
	logging.PacketDropUnsupportedVersion:           "unsupported-version",
	logging.PacketDropUnexpectedPacket:             "unexpected-packet",
	logging.PacketDropUnexpectedSourceConnectionID: "unexpected-source-connection-id",
	logging.PacketDropUnexpectedVersion:            "unexpected-version",
	logging.PacketDropDuplicate:                    "duplicate",
}

func (connectionTracer) DroppedPacket(t logging.PacketType, _ logging.ByteCount, reason logging.PacketDropReason) {
	report("dropped %v %s", t, dropReasons[reason])
}

type peer struct {
	conn quic.Connection
	mu   sync.Mutex
	echo bool
}

func (p *peer) receive(done chan<- struct{}) {
	defer close(done)
	for {
		d, err := p.conn.ReceiveMessage()
		if err != nil {
			report("closed %s", closeKind(err))
			return
		}
		report("datagram %d %d", len(d), sum(d))
		p.mu.Lock()
		echo := p.echo
		p.mu.Unlock()
		if echo {
			if err := p.conn.SendMessage(d); err != nil {
				report("send-failed %v", err)
			}
		}
	}
}

func (p *peer) command(line string) {
	fields := strings.Fields(line)
	if len(fields) == 0 {
		return
	}
	switch fields[0] {
	case "send":
		if len(fields) != 3 {
			report("error usage: send SIZE COUNT")
			return
		}
		size, err1 := strconv.Atoi(fields[1])
		count, err2 := strconv.Atoi(fields[2])
		if err1 != nil || err2 != nil || size < 0 || count < 0 {
			report("error usage: send SIZE COUNT")
			return
		}
		for n := 0; n < count; n++ {
			d := make([]byte, size)
			for i := range d {
				d[i] = byte(i + n)
			}
			if err := p.conn.SendMessage(d); err != nil {
				report("send-failed %v", err)
				return
			}
		}
		report("sent %d", count)
	case "echo":
		p.mu.Lock()
		p.echo = len(fields) > 1 && fields[1] == "on"
		p.mu.Unlock()
	case "close":
		code := uint64(0)
		if len(fields) > 1 {
			code, _ = strconv.ParseUint(fields[1], 10, 64)
		}
		reason := ""
		if len(fields) > 2 {
			reason = strings.Join(fields[2:], " ")
		}
		p.conn.CloseWithError(quic.ApplicationErrorCode(code), reason)
	default:
		report("error unknown command %q", fields[0])
	}
}

func main() {
	mode := flag.String("mode", "", "server or client")
	pin := flag.String("pin", "", "SHA-256 fingerprint (hex) of the only certificate the other side may present")
	connect := flag.String("connect", "", "client: the server's address, host:port")
	retry := flag.Bool("retry", false, "server: ask every client to prove its address with a Retry")
	idle := flag.Duration("idle", 15*time.Second, "idle timeout")
	keepAlive := flag.Duration("keep-alive", 3*time.Second, "keep-alive period (0: none)")
	versions := flag.String("versions", "1", "the QUIC versions offered or served, in hex, most preferred first")
	limit := flag.Duration("limit", 30*time.Second, "the program ends after this long whatever happens")
	flag.Parse()

	want, err := hex.DecodeString(strings.ReplaceAll(*pin, ":", ""))
	if err != nil || len(want) != sha256.Size {
		fail("-pin wants 64 hexadecimal digits")
	}
	time.AfterFunc(*limit, func() { fail("time limit reached") })

	lines := make(chan string)
	go func() {
		in := bufio.NewScanner(os.Stdin)
		for in.Scan() {
			lines <- in.Text()
		}
		close(lines)
	}()

	cert := selfSigned()
	digest := sha256.Sum256(cert.Certificate[0])
	report("fingerprint %s", hex.EncodeToString(digest[:]))

	var offered []quic.VersionNumber
	for _, v := range strings.Split(*versions, ",") {
		n, err := strconv.ParseUint(v, 16, 32)
		if err != nil {
			fail("-versions wants hexadecimal version numbers")
		}
		offered = append(offered, quic.VersionNumber(n))
	}
	config := &quic.Config{
		Versions:             offered,
		MaxIdleTimeout:       *idle,
		KeepAlivePeriod:      *keepAlive,
		HandshakeIdleTimeout: 5 * time.Second,
		EnableDatagrams:      true,
		Tracer:               tracer{},
	}
	sni := make(chan string, 1)
	tlsConfig := &tls.Config{
		Certificates:          []tls.Certificate{cert},
		NextProtos:            []string{alpn},
		MinVersion:            tls.VersionTLS13,
		InsecureSkipVerify:    true, // the pin below replaces chain and name checks
		VerifyPeerCertificate: pinned(want),
	}

	var conn quic.Connection
	switch *mode {
	case "server":
		tlsConfig.ClientAuth = tls.RequireAnyClientCert
		tlsConfig.GetConfigForClient = func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
			select {
			case sni <- hello.ServerName:
			default:
			}
			return nil, nil
		}
		if *retry {
			config.RequireAddressValidation = func(net.Addr) bool { return true }
		}
		listener, err := quic.ListenAddr("127.0.0.1:0", tlsConfig, config)
		if err != nil {
			fail("listen: %v", err)
		}
		report("listening %d", listener.Addr().(*net.UDPAddr).Port)
		// Only a completed handshake is accepted; a refused one is never
		// seen here, so the end of the input must end the wait as well.
		accepted := make(chan quic.Connection)
		go func() {
			c, err := listener.Accept(context.Background())
			if err != nil {
				fail("accept: %v", err)
			}
			accepted <- c
		}()
		for conn == nil {
			select {
			case conn = <-accepted:
			case _, ok := <-lines:
				if !ok {
					os.Exit(0)
				}
			}
		}
	case "client":
		tlsConfig.ServerName = serverName
		sni <- serverName
		if line, ok := <-lines; !ok || line != "dial" {
			fail("a client dials on the line \"dial\"")
		}
		conn, err = quic.DialAddr(*connect, tlsConfig, config)
		if err != nil {
			report("closed %s", closeKind(err))
			os.Exit(0)
		}
	default:
		fail("-mode is server or client")
	}

	state := conn.ConnectionState()
	asked := ""
	select {
	case asked = <-sni:
	default:
	}
	report("established %s %s", state.TLS.NegotiatedProtocol, asked)
	if state.SupportsDatagrams {
		report("datagrams on")
	} else {
		report("datagrams off")
	}

	p := &peer{conn: conn, echo: true}
	done := make(chan struct{})
	go p.receive(done)
	for {
		select {
		case line, ok := <-lines:
			if !ok {
				conn.CloseWithError(0, "")
				<-done
				return
			}
			p.command(line)
		case <-done:
			return
		}
	}
}
