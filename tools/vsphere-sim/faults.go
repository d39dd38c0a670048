// Fault injection at the simulator's SOAP endpoint: tests make the server misbehave in one
// chosen way, for chosen methods, and see how the plugin copes.
//
//	POST   /vmwp/faults   adds a rule, a JSON object:
//	                        method   SOAP method it applies to ("RetrievePropertiesEx"); "*": every one
//	                        action   what happens instead of the normal answer (below)
//	                        skip     matching calls let through untouched before the rule applies
//	                        count    calls the rule applies to, then it lapses (0: until removed)
//	                        seconds  stall: how long to hold the call (default 3600)
//	                        fault    fail: the fault type ("NotAuthenticated", "InvalidLogin", ...)
//	                        text     fail: the faultstring (the server's own language, any text)
//	                        mb       gzip-bomb: MiB the answer inflates to (default 1024)
//	GET    /vmwp/faults   the rules in force and how often each applied (JSON)
//	DELETE /vmwp/faults   removes every rule and releases the calls held by a stall
//
// Actions:
//
//	stall         holds the call for `seconds` (or until DELETE, or until the client goes away),
//	              then answers it normally
//	fail          answers HTTP 500 with a SOAP fault of type `fault` and faultstring `text`
//	terminate     ends every open session, then answers normally (a call of a session that was
//	              open fails with NotAuthenticated)
//	close         closes the connection without an answer
//	gzip-bomb     answers 200 with a gzip body that inflates to `mb` MiB
//	endless-token answers normally with a continuation token added to the RetrieveResult, and
//	              answers every ContinueRetrievePropertiesEx with that same page and token again
//	repeat        the first answer with results is kept and given to every later matching call
//	              (an event collector that hands out the same page forever)
//
// The first rule that matches a call applies; rules are tried in the order they were added.
package main

import (
	"bytes"
	"compress/gzip"
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/http/httptest"
	"strings"
	"sync"
	"time"

	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/types"
)

type faultRule struct {
	Method  string `json:"method"`
	Action  string `json:"action"`
	Skip    int    `json:"skip"`
	Count   int    `json:"count"`
	Seconds int    `json:"seconds"`
	Fault   string `json:"fault"`
	Text    string `json:"text"`
	MB      int    `json:"mb"`
	Seen    int    `json:"seen"`    // matching calls so far
	Applied int    `json:"applied"` // calls the rule acted on

	stash []byte // repeat, endless-token: the answer handed out again
}

var faults = struct {
	sync.Mutex
	rules   []*faultRule
	release chan struct{} // closed by DELETE: held calls go on
	bombs   map[int][]byte
}{release: make(chan struct{}), bombs: map[int][]byte{}}

var knownActions = map[string]bool{"stall": true, "fail": true, "terminate": true, "close": true,
	"gzip-bomb": true, "endless-token": true, "repeat": true}

// serveFaults is the control route.
func serveFaults(w http.ResponseWriter, r *http.Request) {
	switch r.Method {
	case http.MethodPost:
		var rule faultRule
		if err := json.NewDecoder(r.Body).Decode(&rule); err != nil {
			http.Error(w, "bad rule: "+err.Error(), http.StatusBadRequest)
			return
		}
		if rule.Method == "" || !knownActions[rule.Action] {
			http.Error(w, "a rule needs a method and a known action", http.StatusBadRequest)
			return
		}
		if rule.Seconds <= 0 {
			rule.Seconds = 3600
		}
		if rule.MB <= 0 {
			rule.MB = 1024
		}
		if rule.Action == "fail" && rule.Fault == "" {
			rule.Fault = "SystemError"
		}
		faults.Lock()
		faults.rules = append(faults.rules, &rule)
		faults.Unlock()
		w.WriteHeader(http.StatusNoContent)
	case http.MethodDelete:
		faults.Lock()
		faults.rules = nil
		close(faults.release)
		faults.release = make(chan struct{})
		faults.Unlock()
		w.WriteHeader(http.StatusNoContent)
	case http.MethodGet:
		faults.Lock()
		data, _ := json.Marshal(faults.rules)
		faults.Unlock()
		w.Header().Set("Content-Type", "application/json")
		_, _ = w.Write(append(data, '\n'))
	default:
		http.Error(w, "GET, POST or DELETE", http.StatusMethodNotAllowed)
	}
}

// matchFault finds the rule that acts on this call of `method`, counting it; nil when none does.
func matchFault(method string) (*faultRule, chan struct{}) {
	faults.Lock()
	defer faults.Unlock()
	for _, rule := range faults.rules {
		if rule.Method != "*" && rule.Method != method &&
			!(rule.Action == "endless-token" && method == "ContinueRetrievePropertiesEx") {
			continue
		}
		if rule.Count > 0 && rule.Applied >= rule.Count {
			continue
		}
		rule.Seen++
		if rule.Seen <= rule.Skip {
			return nil, nil
		}
		rule.Applied++
		return rule, faults.release
	}
	return nil, nil
}

// applyFault serves the call when a rule acts on it; false lets the call go on normally.
func applyFault(w http.ResponseWriter, r *http.Request, method string, next http.Handler) bool {
	if method == "" {
		return false
	}
	rule, release := matchFault(method)
	if rule == nil {
		return false
	}
	switch rule.Action {
	case "stall":
		select {
		case <-time.After(time.Duration(rule.Seconds) * time.Second):
		case <-release:
		case <-r.Context().Done():
			return true
		}
		return false
	case "fail":
		writeFault(w, rule.Fault, rule.Text)
	case "terminate":
		terminateSessions()
		return false
	case "close":
		if hj, ok := w.(http.Hijacker); ok {
			if conn, _, err := hj.Hijack(); err == nil {
				_ = conn.Close()
				return true
			}
		}
		panic(http.ErrAbortHandler) // the server closes the connection
	case "gzip-bomb":
		body := gzipBomb(rule.MB)
		w.Header().Set("Content-Type", "text/xml; charset=utf-8")
		w.Header().Set("Content-Encoding", "gzip")
		w.Header().Set("Content-Length", fmt.Sprint(len(body)))
		_, _ = w.Write(body)
	case "endless-token":
		if method == "ContinueRetrievePropertiesEx" {
			faults.Lock()
			page := rule.stash
			faults.Unlock()
			if page == nil {
				writeFault(w, "InvalidArgument", "no retrieval to continue")
				return true
			}
			page = bytes.Replace(page, []byte("RetrievePropertiesExResponse"), []byte("ContinueRetrievePropertiesExResponse"), -1)
			writeXML(w, page)
			return true
		}
		rec := record(r, next)
		body := rec.Body.Bytes()
		if i := bytes.LastIndex(body, []byte("</returnval>")); i >= 0 && rec.Code == http.StatusOK {
			body = append(append(append([]byte{}, body[:i]...), []byte("<token>vmwp-endless</token>")...), body[i:]...)
			faults.Lock()
			rule.stash = body
			faults.Unlock()
		}
		copyRecorded(w, rec, body)
	case "repeat":
		faults.Lock()
		page := rule.stash
		faults.Unlock()
		if page != nil {
			writeXML(w, page)
			return true
		}
		rec := record(r, next)
		body := rec.Body.Bytes()
		if rec.Code == http.StatusOK && bytes.Contains(body, []byte("<returnval")) {
			faults.Lock()
			rule.stash = append([]byte{}, body...)
			faults.Unlock()
		}
		copyRecorded(w, rec, body)
	default:
		return false
	}
	return true
}

func record(r *http.Request, next http.Handler) *httptest.ResponseRecorder {
	rec := httptest.NewRecorder()
	next.ServeHTTP(rec, r)
	return rec
}

func copyRecorded(w http.ResponseWriter, rec *httptest.ResponseRecorder, body []byte) {
	for k, v := range rec.Header() {
		if strings.EqualFold(k, "Content-Length") {
			continue
		}
		w.Header()[k] = v
	}
	w.WriteHeader(rec.Code)
	_, _ = w.Write(body)
}

func writeXML(w http.ResponseWriter, body []byte) {
	w.Header().Set("Content-Type", "text/xml; charset=utf-8")
	_, _ = w.Write(body)
}

// writeFault answers as a real server does: HTTP 500, a SOAP fault whose detail names the
// fault type, and the faultstring in the server's language.
func writeFault(w http.ResponseWriter, fault, text string) {
	var esc bytes.Buffer
	_ = xmlEscape(&esc, text)
	w.Header().Set("Content-Type", "text/xml; charset=utf-8")
	w.WriteHeader(http.StatusInternalServerError)
	fmt.Fprintf(w, `<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/" xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<soapenv:Body>
<soapenv:Fault>
<faultcode>ServerFaultCode</faultcode>
<faultstring>%s</faultstring>
<detail><%sFault xmlns="urn:vim25" xsi:type="%s"></%sFault></detail>
</soapenv:Fault>
</soapenv:Body>
</soapenv:Envelope>
`, esc.String(), fault, fault, fault)
}

func xmlEscape(w io.Writer, s string) error {
	r := strings.NewReplacer("&", "&amp;", "<", "&lt;", ">", "&gt;", `"`, "&quot;")
	_, err := io.WriteString(w, r.Replace(s))
	return err
}

// gzipBomb is a gzip stream of `mb` MiB of spaces (about 1 KiB per MiB), made once per size.
func gzipBomb(mb int) []byte {
	faults.Lock()
	defer faults.Unlock()
	if b, ok := faults.bombs[mb]; ok {
		return b
	}
	var out bytes.Buffer
	zw, _ := gzip.NewWriterLevel(&out, gzip.BestCompression)
	chunk := bytes.Repeat([]byte(" "), 1<<20)
	for i := 0; i < mb; i++ {
		_, _ = zw.Write(chunk)
	}
	_ = zw.Close()
	faults.bombs[mb] = out.Bytes()
	return out.Bytes()
}

// terminateSessions ends every open login session, as an administrator's TerminateSession does.
func terminateSessions() {
	_, _ = endSessions(context.Background())
}

// endSessions ends every open login session through the in-process client; it returns how many.
func endSessions(ctx context.Context) (int, error) {
	ids := []string{}
	for _, s := range sessionList() {
		ids = append(ids, s.Key)
	}
	if len(ids) == 0 || inprocClient == nil {
		return len(ids), nil
	}
	req := types.TerminateSession{This: *inprocClient.ServiceContent.SessionManager, SessionId: ids}
	_, err := methods.TerminateSession(ctx, inprocClient, &req)
	return len(ids), err
}

// The simulator's own client (set once at start, before the server serves).
var inprocClient *vim25.Client
