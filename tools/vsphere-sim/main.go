// vsphere-sim runs an in-process vSphere simulator (an ESXi host or a vCenter server with
// clusters, hosts and virtual machines) over HTTPS for the plugin's integration tests.
//
// It prints the SDK URL on one line of stdout once it serves, optionally writes that URL and
// its certificate (PEM) to files, and stops on SIGTERM or SIGINT (and, with
// --exit-on-stdin-eof, when its parent closes stdin or dies).
//
// Besides the vSphere API at /sdk it serves:
//
//	/sdk/vimService.wsdl        a small WSDL document, answered with the status of --wsdl-status
//	/sdk/vimServiceVersions.xml the version document (replaceable through /vmwp/versions)
//	GET  /vmwp/sessions         the number of open login sessions, as a decimal text
//	GET  /vmwp/event-collectors the number of event history collectors, as a decimal text
//	POST /vmwp/sessions/terminate  ends every open session (a later call of such a session
//	                            fails with "The session is not authenticated.")
//	POST /vmwp/wsdl-status?code=N  answer the WSDL with status N from now on
//	POST /vmwp/versions?status=N   serve the request body as the version document with status N;
//	                            an empty body without status restores the built-in document
//	/vmwp/faults                fault injection at the SOAP endpoint (stalls, faults, gzip bombs,
//	                            endless paging...), see faults.go
//
// An event history collector for a time window, created without a page size, reads every
// event its filter selects (the library's own would read the newest one and the oldest few).
//
// Built in GOPATH mode against Debian's govmomi library:
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go build
package main

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"math/big"
	"net"
	"net/http"
	"net/url"
	"os"
	"os/signal"
	"path/filepath"
	"reflect"
	"sort"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/types"
)

const wsdlDocument = `<?xml version="1.0" encoding="UTF-8"?>
<definitions targetNamespace="urn:vim25Service" xmlns="http://schemas.xmlsoap.org/wsdl/" xmlns:interface="urn:vim25">
 <service name="VimService">
  <port binding="interface:VimBinding" name="VimPort">
   <soap:address location="https://localhost/sdk/vimService" xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"/>
  </port>
 </service>
</definitions>
`

// The faultstring a real ESXi or vCenter server sends with NotAuthenticated; the library sends
// none.
const notAuthenticatedText = "The session is not authenticated."

type control struct {
	mu             sync.Mutex
	wsdlStatus     int
	versionsBody   []byte // nil: the library's own document
	versionsStatus int
}

func main() {
	if err := run(); err != nil {
		fmt.Fprintln(os.Stderr, "vsphere-sim:", err)
		os.Exit(1)
	}
}

func run() error {
	modelName := flag.String("model", "esx", "esx or vcenter")
	hosts := flag.Int("hosts", -1, "standalone hosts per datacenter (vcenter model)")
	clusters := flag.Int("clusters", -1, "clusters per datacenter (vcenter model)")
	clusterHosts := flag.Int("cluster-hosts", -1, "hosts per cluster (vcenter model)")
	vms := flag.Int("vms", -1, "virtual machines per host / resource pool")
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on (port 0: a free port)")
	certOut := flag.String("cert-out", "", "write the server certificate (PEM) to this file")
	tlsDir := flag.String("tls-dir", "", "keep the certificate and key in this directory (cert.pem, key.pem): reuse them when present, so a restarted simulator keeps its identity")
	urlOut := flag.String("url-out", "", "write the SDK URL to this file")
	hostsOut := flag.String("hosts-out", "", "write the hosts as a JSON list of {name, uuid, ip} to this file")
	username := flag.String("username", "", "accepted user name (empty: any non-empty credentials)")
	password := flag.String("password", "", "accepted password")
	distinctIPs := flag.Bool("distinct-host-ips", false, "give every host its own VMkernel address 127.0.0.N (N from 2, hosts in name order)")
	hostIPs := flag.String("host-ips", "", "comma-separated VMkernel addresses of the hosts in name order, a port allowed; \"self\" stands for the simulator's own host:port")
	wsdlStatus := flag.Int("wsdl-status", http.StatusOK, "status of /sdk/vimService.wsdl")
	apiVersion := flag.String("api-version", "", "API version the service content reports (default: the model's)")
	stdinEOF := flag.Bool("exit-on-stdin-eof", false, "stop when stdin reaches end of file (the parent went away)")
	flag.Parse()

	var model *simulator.Model
	switch *modelName {
	case "esx":
		model = simulator.ESX()
	case "vcenter", "vpx":
		model = simulator.VPX()
		if *hosts >= 0 {
			model.Host = *hosts
		}
		if *clusters >= 0 {
			model.Cluster = *clusters
		}
		if *clusterHosts >= 0 {
			model.ClusterHost = *clusterHosts
		}
	default:
		return fmt.Errorf("unknown model %q (esx or vcenter)", *modelName)
	}
	if *vms >= 0 {
		model.Machine = *vms
	}
	if *apiVersion != "" {
		model.ServiceContent.About.ApiVersion = *apiVersion
	}

	if err := model.Create(); err != nil {
		return fmt.Errorf("create model: %v", err)
	}
	defer model.Remove()

	alignHardwareUUIDs()
	addInventoryExtras(model)
	applyCollectorExtras()
	if *distinctIPs {
		assignDistinctHostIPs()
	}

	cert, certPEM, err := loadOrMakeCertificate(*tlsDir)
	if err != nil {
		return err
	}

	ctl := &control{wsdlStatus: *wsdlStatus}
	svc := model.Service
	svc.TLS = &tls.Config{Certificates: []tls.Certificate{cert}}
	listenURL := &url.URL{Host: *listen}
	if *username != "" || *password != "" {
		listenURL.User = url.UserPassword(*username, *password)
	}
	svc.Listen = listenURL

	inproc, err := vim25.NewClient(context.Background(), svc)
	if err != nil {
		return fmt.Errorf("in-process client: %v", err)
	}
	inprocClient = inproc
	setupGuestOps(svc)
	svc.HandleFunc("/vmwp/faults", serveFaults)

	svc.HandleFunc("/sdk/vimService.wsdl", func(w http.ResponseWriter, r *http.Request) {
		ctl.mu.Lock()
		status := ctl.wsdlStatus
		ctl.mu.Unlock()
		w.Header().Set("Content-Type", "text/xml; charset=utf-8")
		w.WriteHeader(status)
		_, _ = w.Write([]byte(wsdlDocument))
	})
	svc.HandleFunc("/vmwp/sessions", func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, "%d\n", len(sessionList()))
	})
	svc.HandleFunc("/vmwp/event-collectors", func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, "%d\n", eventCollectors())
	})
	svc.HandleFunc("/vmwp/sessions/terminate", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPost {
			http.Error(w, "POST only", http.StatusMethodNotAllowed)
			return
		}
		n, err := endSessions(r.Context())
		if err != nil {
			http.Error(w, err.Error(), http.StatusInternalServerError)
			return
		}
		fmt.Fprintf(w, "%d\n", n)
	})
	svc.HandleFunc("/vmwp/wsdl-status", func(w http.ResponseWriter, r *http.Request) {
		code, err := strconv.Atoi(r.URL.Query().Get("code"))
		if r.Method != http.MethodPost || err != nil || code < 100 || code > 999 {
			http.Error(w, "POST /vmwp/wsdl-status?code=N", http.StatusBadRequest)
			return
		}
		ctl.mu.Lock()
		ctl.wsdlStatus = code
		ctl.mu.Unlock()
	})
	svc.HandleFunc("/vmwp/versions", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPost {
			http.Error(w, "POST only", http.StatusMethodNotAllowed)
			return
		}
		body, err := ioutil.ReadAll(r.Body)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		status := http.StatusOK
		if s := r.URL.Query().Get("status"); s != "" {
			if status, err = strconv.Atoi(s); err != nil || status < 100 || status > 999 {
				http.Error(w, "bad status", http.StatusBadRequest)
				return
			}
		}
		ctl.mu.Lock()
		if len(body) == 0 && r.URL.Query().Get("status") == "" {
			ctl.versionsBody = nil
		} else {
			ctl.versionsBody = body
		}
		ctl.versionsStatus = status
		ctl.mu.Unlock()
	})
	// The library registers its own handlers for the version document and the SDK endpoint on
	// the same mux, and a second registration of a path panics. Patterns that name a host take
	// precedence in net/http's mux, so these wrappers serve every request addressed to the
	// loopback names while the library's handlers stay in place underneath.
	for _, h := range []string{"127.0.0.1", "localhost"} {
		svc.HandleFunc(h+"/sdk/vimServiceVersions.xml", func(w http.ResponseWriter, r *http.Request) {
			ctl.mu.Lock()
			body, status := ctl.versionsBody, ctl.versionsStatus
			ctl.mu.Unlock()
			if body == nil {
				svc.ServiceVersions(w, r)
				return
			}
			w.Header().Set("Content-Type", "text/xml; charset=utf-8")
			w.WriteHeader(status)
			_, _ = w.Write(body)
		})
		svc.HandleFunc(h+"/sdk", func(w http.ResponseWriter, r *http.Request) {
			fw := &faultWriter{ResponseWriter: w}
			svc.ServeSDK(fw, wholeEventHistory(r))
			fw.finish()
		})
	}

	server := svc.NewServer()
	addMeasurementHooks(server)
	defer server.Close()
	if *hostIPs != "" {
		ips := strings.Split(*hostIPs, ",")
		for i, ip := range ips {
			if ip == "self" {
				ips[i] = server.URL.Host
			}
		}
		setHostIPs(ips)
	}

	sdk := *server.URL
	sdk.User = nil // the printed URL carries no credentials
	if *certOut != "" {
		if err := writeFileAtomic(*certOut, certPEM); err != nil {
			return err
		}
	}
	if *urlOut != "" {
		if err := writeFileAtomic(*urlOut, []byte(sdk.String()+"\n")); err != nil {
			return err
		}
	}
	if *hostsOut != "" {
		data, err := json.Marshal(hostList())
		if err != nil {
			return err
		}
		if err := writeFileAtomic(*hostsOut, append(data, '\n')); err != nil {
			return err
		}
	}
	fmt.Println(sdk.String())

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	if *stdinEOF {
		go func() {
			_, _ = io.Copy(ioutil.Discard, os.Stdin)
			sig <- syscall.SIGTERM
		}()
	}
	<-sig
	return nil
}

type hostInfo struct {
	Name string `json:"name"`
	UUID string `json:"uuid"`
	IP   string `json:"ip"`
}

// hostList describes every host of the model in name order: its name, hardware uuid and first
// VMkernel address.
func hostList() []hostInfo {
	var out []hostInfo
	for _, e := range simulator.Map.All("HostSystem") {
		h, ok := e.(*simulator.HostSystem)
		if !ok {
			continue
		}
		info := hostInfo{Name: h.Name}
		if h.Summary.Hardware != nil {
			info.UUID = h.Summary.Hardware.Uuid
		}
		if h.Config != nil && h.Config.Network != nil && len(h.Config.Network.Vnic) > 0 && h.Config.Network.Vnic[0].Spec.Ip != nil {
			info.IP = h.Config.Network.Vnic[0].Spec.Ip.IpAddress
		}
		out = append(out, info)
	}
	sort.Slice(out, func(i, j int) bool { return out[i].Name < out[j].Name })
	return out
}

// sessionList returns the open login sessions of the session manager. A session view of the
// manager fills "sessionList" from the manager's table (the library keeps the table private).
func sessionList() []types.UserSession {
	s := &simulator.Session{Registry: simulator.NewRegistry()}
	obj := s.Get(simulator.Map.SessionManager().Reference())
	if m, ok := obj.(*simulator.SessionManager); ok {
		return m.SessionList
	}
	return nil
}

// eventCollectors counts the event manager's history collectors (they outlive the sessions
// that made them). The library keeps its table private; its length is read by reflection.
func eventCollectors() int {
	m := simulator.Map.EventManager()
	n := 0
	simulator.Map.WithLock(m, func() {
		n = reflect.ValueOf(m).Elem().FieldByName("collectors").Len()
	})
	return n
}

// assignDistinctHostIPs gives each host's first VMkernel NIC the address 127.0.0.N, N = 2, 3,
// ... in host name order (the library gives every host 127.0.0.1).
func assignDistinctHostIPs() {
	var ips []string
	for i := range hostsByName() {
		ips = append(ips, fmt.Sprintf("127.0.0.%d", i+2))
	}
	setHostIPs(ips)
}

func hostsByName() []*simulator.HostSystem {
	var list []*simulator.HostSystem
	for _, e := range simulator.Map.All("HostSystem") {
		if h, ok := e.(*simulator.HostSystem); ok {
			list = append(list, h)
		}
	}
	sort.Slice(list, func(i, j int) bool { return list[i].Name < list[j].Name })
	return list
}

// setHostIPs gives the first VMkernel NIC of the i-th host (name order) the address ips[i];
// hosts beyond the list keep theirs.
func setHostIPs(ips []string) {
	for i, h := range hostsByName() {
		if i >= len(ips) {
			return
		}
		simulator.Map.WithLock(h, func() {
			if h.Config == nil || h.Config.Network == nil || len(h.Config.Network.Vnic) == 0 {
				return
			}
			ip := h.Config.Network.Vnic[0].Spec.Ip
			if ip == nil {
				ip = &types.HostIpConfig{}
				h.Config.Network.Vnic[0].Spec.Ip = ip
			}
			ip.IpAddress = ips[i]
		})
		log.Printf("host %s: VMkernel address %s", h.Name, ips[i])
	}
}

// wholeEventHistory lets an event history collector for a time window, created without a page
// size, read every event its filter selects, as a real server's collector does: the library
// fills a new collector's page with the newest event and then the oldest ones up to the page
// size (10 by default), so a window of recent events would miss all but the newest. A page of
// the largest size the library allows holds the whole history it keeps. Collectors without a
// time range (those that follow the latest page) are left as the library makes them.
func wholeEventHistory(r *http.Request) *http.Request {
	body, err := ioutil.ReadAll(r.Body)
	_ = r.Body.Close()
	if err == nil && bytes.Contains(body, []byte("<CreateCollectorForEvents")) && bytes.Contains(body, []byte("<beginTime>")) &&
		!bytes.Contains(body, []byte("maxCount>")) {
		body = bytes.Replace(body, []byte("</filter>"), []byte("<maxCount>1000</maxCount></filter>"), 1)
	}
	r.Body = ioutil.NopCloser(bytes.NewReader(body))
	r.ContentLength = int64(len(body))
	return r
}

// faultWriter passes successful SOAP answers through unchanged and puts the real servers'
// faultstring into the library's NotAuthenticated faults, whose faultstring is empty.
type faultWriter struct {
	http.ResponseWriter
	status int
	buf    *bytes.Buffer
}

func (f *faultWriter) WriteHeader(code int) {
	f.status = code
	if code == http.StatusInternalServerError {
		f.buf = new(bytes.Buffer)
		return
	}
	f.ResponseWriter.WriteHeader(code)
}

func (f *faultWriter) Write(p []byte) (int, error) {
	if f.status == 0 {
		f.WriteHeader(http.StatusOK)
	}
	if f.buf != nil {
		return f.buf.Write(p)
	}
	return f.ResponseWriter.Write(p)
}

func (f *faultWriter) finish() {
	if f.buf == nil {
		return
	}
	body := f.buf.Bytes()
	if bytes.Contains(body, []byte("NotAuthenticatedFault")) {
		body = bytes.Replace(body, []byte("<faultstring></faultstring>"),
			[]byte("<faultstring>"+notAuthenticatedText+"</faultstring>"), 1)
	}
	f.ResponseWriter.Header().Del("Content-Length")
	f.ResponseWriter.WriteHeader(f.status)
	_, _ = f.ResponseWriter.Write(body)
}

// alignHardwareUUIDs gives every host's hardware.systemInfo.uuid the value of its
// summary.hardware.uuid, as real hosts report it; the library leaves the template's value in
// place for every host of a vCenter model.
func alignHardwareUUIDs() {
	for _, e := range simulator.Map.All("HostSystem") {
		h, ok := e.(*simulator.HostSystem)
		if !ok {
			continue
		}
		simulator.Map.WithLock(h, func() {
			if h.Hardware == nil || h.Summary.Hardware == nil || h.Hardware.SystemInfo.Uuid == h.Summary.Hardware.Uuid {
				return
			}
			hw := *h.Hardware // the template is shared between hosts: give each its own copy
			hw.SystemInfo.Uuid = h.Summary.Hardware.Uuid
			h.Hardware = &hw
		})
	}
}

// loadOrMakeCertificate reuses dir/cert.pem and dir/key.pem when both exist; otherwise it makes
// a new certificate and, with a dir, saves it there.
func loadOrMakeCertificate(dir string) (tls.Certificate, []byte, error) {
	if dir != "" {
		certPEM, err1 := os.ReadFile(filepath.Join(dir, "cert.pem"))
		keyPEM, err2 := os.ReadFile(filepath.Join(dir, "key.pem"))
		if err1 == nil && err2 == nil {
			cert, err := tls.X509KeyPair(certPEM, keyPEM)
			if err != nil {
				return tls.Certificate{}, nil, fmt.Errorf("key pair in %s: %v", dir, err)
			}
			return cert, certPEM, nil
		}
	}
	cert, certPEM, keyPEM, err := makeCertificate()
	if err != nil {
		return tls.Certificate{}, nil, err
	}
	if dir != "" {
		if err := os.MkdirAll(dir, 0o700); err != nil {
			return tls.Certificate{}, nil, err
		}
		if err := writeFileAtomic(filepath.Join(dir, "key.pem"), keyPEM); err != nil {
			return tls.Certificate{}, nil, err
		}
		if err := writeFileAtomic(filepath.Join(dir, "cert.pem"), certPEM); err != nil {
			return tls.Certificate{}, nil, err
		}
	}
	return cert, certPEM, nil
}

// makeCertificate creates a self-signed ECDSA P-256 certificate for 127.0.0.1, localhost and the
// machine's host name (the library's built-in 1024-bit RSA key is refused by OpenSSL 3).
func makeCertificate() (tls.Certificate, []byte, []byte, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, nil, nil, fmt.Errorf("generate key: %v", err)
	}
	serial, err := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 62))
	if err != nil {
		return tls.Certificate{}, nil, nil, fmt.Errorf("serial: %v", err)
	}
	tmpl := &x509.Certificate{
		SerialNumber:          serial,
		Subject:               pkix.Name{CommonName: "localhost", Organization: []string{"vsphere-sim"}},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour * 365),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
		DNSNames:              certificateNames(),
		IPAddresses:           []net.IP{net.ParseIP("127.0.0.1")},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, nil, nil, fmt.Errorf("create certificate: %v", err)
	}
	keyDER, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		return tls.Certificate{}, nil, nil, fmt.Errorf("marshal key: %v", err)
	}
	certPEM := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
	keyPEM := pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDER})
	cert, err := tls.X509KeyPair(certPEM, keyPEM)
	if err != nil {
		return tls.Certificate{}, nil, nil, fmt.Errorf("key pair: %v", err)
	}
	return cert, certPEM, keyPEM, nil
}

// certificateNames are the names the certificate is made for: localhost and the machine's own
// host name, by which a host may be entered as real sites enter theirs.
func certificateNames() []string {
	names := []string{"localhost"}
	if h, err := os.Hostname(); err == nil && h != "" && h != "localhost" {
		names = append(names, h)
	}
	return names
}

// writeFileAtomic writes data to a temporary file beside path and renames it into place, so a
// reader never sees a partial file.
func writeFileAtomic(path string, data []byte) error {
	tmp := path + ".tmp" + strconv.Itoa(os.Getpid())
	if err := ioutil.WriteFile(tmp, data, 0o644); err != nil {
		return err
	}
	if err := os.Rename(tmp, path); err != nil {
		_ = os.Remove(tmp)
		return err
	}
	return nil
}
