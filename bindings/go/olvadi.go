// Package olvadi is a client for devices that speak a compact binary
// request/reply protocol over UDP, over the C library libolvadi (cgo).
//
// A Device is one handle of the library: Open it, ReadValues and
// WriteValues of Items, Timestamp, Close. A Device may be used from several
// goroutines: it makes one exchange at a time, the others wait their turn.
// The ...Context variants stop waiting for that turn when the context is
// done, but a call already inside the library runs to its end (a reply, or
// the device's timeout for each frame): cgo cannot interrupt it. Each call
// inside the library holds an OS thread; OLVADI_THREADS (64 by default)
// bounds how many are inside at once across the process.
//
// Errors are *Error values carrying the library's result code and its
// sentence; errors.Is matches them against ErrArgument, ErrTimeout and the
// other sentinels.
//
// The library is found with pkg-config (olvadi.pc); the build tag
// olvadi_bundled compiles it from the copies of its sources in the package
// folder instead (the bundled_* files; go generate makes them again from
// the checkout's src/ and include/, and a test fails while they differ).
package olvadi

//go:generate go run ./internal/bundle/gen

/*
#include <stdlib.h>
#ifdef OLVADI_GO_BUNDLED
#include "bundled_include_olvadi.h"
#else
#include <olvadi.h>
#endif

// The calls with their pointers as integers: they all point into C memory,
// which cgo's pointer checks need not look at, and whose closures would
// cost an allocation per call.
static int32_t olvadi_go_values_get(uintptr_t handle, uintptr_t items, uint16_t count)
{
    return olvadi_values_get((olvadi_handle *)handle, (olvadi_value *)items, count);
}
static int32_t olvadi_go_values_set(uintptr_t handle, uintptr_t items, uint16_t count, uint8_t wait_for_reply)
{
    return olvadi_values_set((olvadi_handle *)handle, (const olvadi_value *)items, count, wait_for_reply);
}
typedef struct {
    int32_t code;
    uint32_t first;
    uint32_t second;
} olvadi_go_timestamp;
static olvadi_go_timestamp olvadi_go_timestamp_get(uintptr_t handle)
{
    olvadi_go_timestamp t = {0, 0, 0};
    t.code = olvadi_timestamp_get((olvadi_handle *)handle, &t.first, &t.second);
    return t;
}
*/
import "C"

import (
	"context"
	"os"
	"runtime"
	"strconv"
	"strings"
	"sync"
	"time"
	"unsafe"
)

// The limits of the C calls, as the header has them (a test compares them).
const (
	// TimeoutMax is the longest reply timeout Open takes (OLVADI_TIMEOUT_MS_MAX ms).
	TimeoutMax = 4294967 * time.Millisecond
	// ItemsMax is the most items one ReadValues or WriteValues takes
	// (OLVADI_ITEMS_MAX). The library spreads a list over frames itself; a
	// longer list is refused rather than split into calls that could fail
	// halfway.
	ItemsMax = 65535
	// NumberMaxLength is the longest value that travels as a number.
	NumberMaxLength = 4
)

// Item is one value on the device. A value of Length 4 or less is a number,
// in Value (most significant byte first on the wire, read back
// zero-extended); a longer one is the Length bytes of Data. Length 0
// transfers only the ID.
type Item struct {
	ID     uint32
	Length uint16
	Value  uint32
	Data   []byte
}

// Timestamp is the device's clock: its two words in the order of the reply.
type Timestamp struct {
	First  uint32
	Second uint32
}

// LibraryVersion is the version of the library the program runs with.
type LibraryVersion struct {
	Major uint8
	Minor uint8
}

// String gives "2.1".
func (v LibraryVersion) String() string {
	return itoa(uint32(v.Major)) + "." + itoa(uint32(v.Minor))
}

func itoa(n uint32) string {
	if n == 0 {
		return "0"
	}
	var b [10]byte
	i := len(b)
	for n > 0 {
		i--
		b[i] = byte('0' + n%10)
		n /= 10
	}
	return string(b[i:])
}

// Version reports the version of the library loaded (not of the header
// the package was built with).
func Version() LibraryVersion {
	var raw C.uint32_t
	C.olvadi_version_get(&raw)
	return LibraryVersion{Major: uint8(raw >> 8), Minor: uint8(raw)}
}

// ResultText is the library's sentence for a result code, "unknown result
// code" for a code it does not have.
func ResultText(code int32) string {
	return C.GoString(C.olvadi_result_text(C.int32_t(code)))
}

// noCopy makes go vet's copylocks check report a Device copied by value:
// both copies would hold the one handle, and destroy it twice.
type noCopy struct{}

func (*noCopy) Lock()   {}
func (*noCopy) Unlock() {}

// Device is one handle of the library, with its own socket. Its methods may
// be called from several goroutines; they take turns. Use it through the
// *Device that Open gives; a copy of the value is a mistake (go vet says so).
type Device struct {
	_ noCopy
	// turn holds one token: the goroutine that has taken it makes the
	// exchange. A channel rather than a mutex, so that a context can end the
	// wait for it.
	turn    chan struct{}
	handle  *C.olvadi_handle
	records *C.olvadi_value // C memory for the items, grown as needed
	room    int
	scratch unsafe.Pointer // C memory for long values, grown as needed
	space   int
	address string
	port    uint16
	timeout time.Duration
}

// Open opens a handle to the device at address (dotted-decimal IPv4, as
// the library reads it) and UDP port. timeout is the wait for each reply
// frame (500 * time.Millisecond), rounded up to whole milliseconds; 0 waits
// without limit. A negative timeout, one of less than a millisecond (an
// untyped 500 is 500 ns), or more than TimeoutMax is an argument error.
// Nothing is sent.
func Open(address string, port uint16, timeout time.Duration) (*Device, error) {
	if timeout < 0 || timeout > TimeoutMax {
		return nil, argumentError("open", "the timeout is not in 0 to 4,294,967 ms")
	}
	if timeout > 0 && timeout < time.Millisecond {
		return nil, argumentError("open", "the timeout "+timeout.String()+
			" is less than a millisecond (an untyped 500 is 500 ns: write 500 * time.Millisecond)")
	}
	if strings.IndexByte(address, 0) >= 0 {
		return nil, argumentError("open", "the address holds a NUL character")
	}
	if _, err := callSlots(); err != nil {
		return nil, err
	}
	ms := (timeout + time.Millisecond - 1) / time.Millisecond
	target := C.CString(address)
	defer C.free(unsafe.Pointer(target))
	var handle *C.olvadi_handle
	if code := int32(C.olvadi_create(&handle, target, C.uint16_t(port), C.uint32_t(ms))); code != 0 {
		e := &Error{Code: code, Op: "open"}
		if code == codeBind {
			e.Detail = bindHint(address, port)
		}
		return nil, e
	}
	d := &Device{turn: make(chan struct{}, 1), handle: handle, address: address, port: port, timeout: timeout}
	// A Device dropped without Close still gives its socket back.
	runtime.SetFinalizer(d, (*Device).Close)
	return d, nil
}

// Address is the address given to Open.
func (d *Device) Address() string { return d.address }

// Port is the port given to Open.
func (d *Device) Port() uint16 { return d.port }

// Timeout is the timeout given to Open.
func (d *Device) Timeout() time.Duration { return d.timeout }

func (d *Device) take(ctx context.Context) error {
	if ctx == nil {
		d.turn <- struct{}{}
		return nil
	}
	if err := ctx.Err(); err != nil {
		return err
	}
	select {
	case d.turn <- struct{}{}:
		return nil
	case <-ctx.Done():
		return ctx.Err()
	}
}

func (d *Device) give() { <-d.turn }

// The calls inside the library at once, across every Device: each holds an
// OS thread while it waits for its device, so a fleet of silent devices
// polled at once would otherwise hold one thread each, without bound (and
// the runtime ends a process past 10,000). OLVADI_THREADS sets the limit,
// read when the first Device opens: a whole number from 1 to ThreadsMax,
// ThreadsDefault when unset or empty.
const (
	// ThreadsDefault is the limit of calls inside the library at once when
	// OLVADI_THREADS is unset.
	ThreadsDefault = 64
	// ThreadsMax is the largest OLVADI_THREADS taken.
	ThreadsMax = 1024
)

var calls struct {
	once  sync.Once
	slots chan struct{}
	err   error
}

// callSlots is the semaphore of calls inside the library, made from
// OLVADI_THREADS on first use; a bad OLVADI_THREADS is an argument error of
// every Open.
func callSlots() (chan struct{}, error) {
	calls.once.Do(func() {
		n := ThreadsDefault
		if text := os.Getenv("OLVADI_THREADS"); text != "" {
			v, err := strconv.Atoi(text)
			if err != nil || v < 1 || v > ThreadsMax {
				calls.err = argumentError("open", "OLVADI_THREADS "+strconv.Quote(text)+
					" is not a whole number from 1 to "+strconv.Itoa(ThreadsMax))
				return
			}
			n = v
		}
		calls.slots = make(chan struct{}, n)
	})
	return calls.slots, calls.err
}

// enter waits for a place among the calls inside the library, as long as
// ctx allows; the caller has the device's turn already, and leaves with
// d.leave().
func (d *Device) enter(ctx context.Context) error {
	slots, _ := callSlots() // an open Device means they were made
	if ctx == nil {
		slots <- struct{}{}
		return nil
	}
	select {
	case slots <- struct{}{}:
		return nil
	default:
	}
	select {
	case slots <- struct{}{}:
		return nil
	case <-ctx.Done():
		return ctx.Err()
	}
}

func (d *Device) leave() { <-calls.slots }

// Close destroys the handle and frees its socket, after the exchange under
// way, if any. Later calls return an ErrHandle error; a second Close
// returns nil.
func (d *Device) Close() error {
	d.turn <- struct{}{}
	defer d.give()
	if d.handle == nil {
		return nil
	}
	runtime.SetFinalizer(d, nil)
	code := int32(C.olvadi_destroy(d.handle))
	if code != 0 {
		// The failed destroy has closed the socket and kept the handle's
		// memory; a second one releases it. The first failure is the one
		// reported.
		C.olvadi_destroy(d.handle)
	}
	d.handle = nil
	C.free(unsafe.Pointer(d.records))
	C.free(d.scratch)
	d.records, d.room, d.scratch, d.space = nil, 0, nil, 0
	if code != 0 {
		return &Error{Code: code, Op: "close"}
	}
	return nil
}

// Timestamp reads the device's clock.
func (d *Device) Timestamp() (Timestamp, error) { return d.timestamp(nil) }

// TimestampContext is Timestamp, giving up the wait for the device's turn
// when ctx is done (see ReadValuesContext).
func (d *Device) TimestampContext(ctx context.Context) (Timestamp, error) { return d.timestamp(ctx) }

func (d *Device) timestamp(ctx context.Context) (Timestamp, error) {
	if err := d.take(ctx); err != nil {
		return Timestamp{}, err
	}
	defer d.give()
	if d.handle == nil {
		return Timestamp{}, closedError("timestamp")
	}
	if err := d.enter(ctx); err != nil {
		return Timestamp{}, err
	}
	defer d.leave()
	t := C.olvadi_go_timestamp_get(C.uintptr_t(uintptr(unsafe.Pointer(d.handle))))
	if code := int32(t.code); code != 0 {
		return Timestamp{}, &Error{Code: code, Op: "timestamp"}
	}
	return Timestamp{First: uint32(t.first), Second: uint32(t.second)}, nil
}

// ReadValues reads every item's value in one exchange (or as many frames as
// the list needs): numbers into Value, longer values into Data, which must
// have Length bytes or be nil (then a slice of Length bytes is made).
//
// An empty list, one of more than ItemsMax items, or a Data of another
// length is an argument error, with nothing sent. When the read fails,
// nothing of it is put into the items.
func (d *Device) ReadValues(items []Item) error { return d.read(nil, items) }

// ReadValuesContext is ReadValues, with ctx ending the wait for the
// device's turn: a call whose ctx is already done, or ends while another
// goroutine's exchange is under way, returns ctx.Err() with nothing sent.
// Once the call is in the library it is not cut short, whatever ctx does:
// it returns the library's result when the reply comes or the device's
// timeout (for each frame) passes.
func (d *Device) ReadValuesContext(ctx context.Context, items []Item) error {
	return d.read(ctx, items)
}

// WriteValues writes every item; with waitForReply the call returns when
// the device has acknowledged, without it as soon as the frames are sent.
//
// An empty list, one of more than ItemsMax items, a number that does not
// fit its Length, or a Data that has not Length bytes is an argument error,
// with nothing sent.
func (d *Device) WriteValues(items []Item, waitForReply bool) error {
	return d.write(nil, items, waitForReply)
}

// WriteValuesContext is WriteValues, with ctx as in ReadValuesContext.
func (d *Device) WriteValuesContext(ctx context.Context, items []Item, waitForReply bool) error {
	return d.write(ctx, items, waitForReply)
}

func checkCount(op string, n int) error {
	if n == 0 {
		return argumentError(op, "the item list is empty")
	}
	if n > ItemsMax {
		return argumentError(op, "the item list has more than 65,535 items")
	}
	return nil
}

// longBytes is how many bytes of C memory the long values need, or an error.
func longBytes(op string, items []Item, reading bool) (int, error) {
	total := 0
	for i := range items {
		it := &items[i]
		n := int(it.Length)
		if n <= NumberMaxLength {
			if it.Data != nil {
				return 0, argumentError(op, "a number (length 4 or less) has Data")
			}
			if !reading && n < 4 && uint64(it.Value)>>(8*n) != 0 {
				return 0, argumentError(op, "a value does not fit in its length")
			}
			continue
		}
		if len(it.Data) != n && !(reading && it.Data == nil) {
			return 0, argumentError(op, "a long value's Data has not Length bytes")
		}
		total += n
	}
	return total, nil
}

// The header's anonymous union of olvadi_value, which cgo gives as bytes:
// value and data both start where it starts.
func recordValue(r *C.olvadi_value) *uint32 { return (*uint32)(unsafe.Pointer(&r.anon0)) }
func recordData(r *C.olvadi_value) *uintptr { return (*uintptr)(unsafe.Pointer(&r.anon0)) }

func (d *Device) raw() C.uintptr_t        { return C.uintptr_t(uintptr(unsafe.Pointer(d.handle))) }
func (d *Device) rawRecords() C.uintptr_t { return C.uintptr_t(uintptr(unsafe.Pointer(d.records))) }

// prepare grows the C memory for n records and long values of total bytes.
func (d *Device) prepare(op string, n, total int) error {
	if n > d.room {
		p := C.realloc(unsafe.Pointer(d.records), C.size_t(n)*C.size_t(unsafe.Sizeof(C.olvadi_value{})))
		if p == nil {
			return &Error{Code: 6, Op: op}
		}
		d.records, d.room = (*C.olvadi_value)(p), n
	}
	if total > d.space {
		p := C.realloc(d.scratch, C.size_t(total))
		if p == nil {
			return &Error{Code: 6, Op: op}
		}
		d.scratch, d.space = p, total
	}
	return nil
}

// fill lays the items out as C records; long values get their place in the
// scratch memory, with their bytes copied there for a write.
func (d *Device) fill(items []Item, writing bool) []C.olvadi_value {
	records := unsafe.Slice(d.records, len(items))
	offset := 0
	for i := range items {
		it := &items[i]
		r := &records[i]
		r.id, r.length = C.uint32_t(it.ID), C.uint16_t(it.Length)
		// The union starts zeroed, so that a pointer-sized one holds no
		// stale upper half under a number.
		*recordData(r) = 0
		if it.Length <= NumberMaxLength {
			*recordValue(r) = it.Value
			continue
		}
		place := unsafe.Add(d.scratch, offset)
		if writing {
			copy(unsafe.Slice((*byte)(place), int(it.Length)), it.Data)
		}
		*recordData(r) = uintptr(place)
		offset += int(it.Length)
	}
	return records
}

// begin checks the items of a read or a write, waits for the device's turn
// and a place among the calls inside the library, and lays the items out as
// C records. When it succeeds the caller has both, and gives them back with
// d.leave() and d.give().
func (d *Device) begin(ctx context.Context, op string, items []Item, writing bool) ([]C.olvadi_value, error) {
	if err := checkCount(op, len(items)); err != nil {
		return nil, err
	}
	total, err := longBytes(op, items, !writing)
	if err != nil {
		return nil, err
	}
	if err := d.take(ctx); err != nil {
		return nil, err
	}
	if d.handle == nil {
		d.give()
		return nil, closedError(op)
	}
	if err := d.prepare(op, len(items), total); err != nil {
		d.give()
		return nil, err
	}
	if err := d.enter(ctx); err != nil {
		d.give()
		return nil, err
	}
	return d.fill(items, writing), nil
}

func (d *Device) read(ctx context.Context, items []Item) error {
	const op = "read"
	records, err := d.begin(ctx, op, items, false)
	if err != nil {
		return err
	}
	defer d.give()
	defer d.leave()
	if code := int32(C.olvadi_go_values_get(d.raw(), d.rawRecords(), C.uint16_t(len(items)))); code != 0 {
		return &Error{Code: code, Op: op}
	}
	offset := 0
	for i := range items {
		it := &items[i]
		if it.Length <= NumberMaxLength {
			it.Value = *recordValue(&records[i])
			continue
		}
		if it.Data == nil {
			it.Data = make([]byte, it.Length)
		}
		copy(it.Data, unsafe.Slice((*byte)(unsafe.Add(d.scratch, offset)), int(it.Length)))
		offset += int(it.Length)
	}
	return nil
}

func (d *Device) write(ctx context.Context, items []Item, waitForReply bool) error {
	const op = "write"
	if _, err := d.begin(ctx, op, items, true); err != nil {
		return err
	}
	defer d.give()
	defer d.leave()
	wait := C.uint8_t(0)
	if waitForReply {
		wait = 1
	}
	if code := int32(C.olvadi_go_values_set(d.raw(), d.rawRecords(), C.uint16_t(len(items)), wait)); code != 0 {
		return &Error{Code: code, Op: op}
	}
	return nil
}
