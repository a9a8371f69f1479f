package olvadi_test

import (
	"context"
	"errors"
	"fmt"
	"time"

	"olvadi"
)

// Reads three numbers and a 16-byte value. simulator() starts olvadi-sim
// for the example; a program names its device's address and port.
func ExampleDevice_ReadValues() {
	address, port, stop := simulator()
	defer stop()

	d, err := olvadi.Open(address, port, time.Second)
	if err != nil {
		fmt.Println(err)
		return
	}
	defer d.Close()
	items := []olvadi.Item{
		{ID: 0x10, Length: 2},
		{ID: 0x11, Length: 4},
		{ID: 0x12, Length: 1},
		{ID: 0x30, Length: 16, Data: make([]byte, 16)},
	}
	if err := d.ReadValues(items); err != nil {
		fmt.Println(err)
		return
	}
	fmt.Println(items[0].Value, items[1].Value, items[2].Value, string(items[3].Data))
	// Output: 1234 123456 42 olvadi-sim value
}

func ExampleDevice_WriteValues() {
	address, port, stop := simulator()
	defer stop()

	d, err := olvadi.Open(address, port, time.Second)
	if err != nil {
		fmt.Println(err)
		return
	}
	defer d.Close()
	err = d.WriteValues([]olvadi.Item{{ID: 0x40, Length: 2, Value: 0x1234}, {ID: 0x41, Length: 5, Data: []byte("hello")}}, true)
	if err != nil {
		fmt.Println(err)
		return
	}
	back := []olvadi.Item{{ID: 0x40, Length: 2}, {ID: 0x41, Length: 5}}
	if err := d.ReadValues(back); err != nil {
		fmt.Println(err)
		return
	}
	fmt.Printf("%#x %s\n", back[0].Value, back[1].Data)
	// Output: 0x1234 hello
}

// Errors carry the library's code and sentence, and match the sentinels.
func ExampleError() {
	address, port, stop := simulator()
	defer stop()

	d, err := olvadi.Open(address, port, time.Second)
	if err != nil {
		fmt.Println(err)
		return
	}
	defer d.Close()
	err = d.ReadValues(nil)
	var e *olvadi.Error
	fmt.Println(errors.Is(err, olvadi.ErrArgument), errors.As(err, &e) && e.Code == 1)
	fmt.Println(err)
	// Output:
	// true true
	// olvadi: read: invalid argument (code 1): the item list is empty
}

// A context ends the wait for the device's turn; a call already in the
// library runs to its reply or its timeout.
func ExampleDevice_TimestampContext() {
	address, port, stop := simulator()
	defer stop()

	d, err := olvadi.Open(address, port, time.Second)
	if err != nil {
		fmt.Println(err)
		return
	}
	defer d.Close()
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
	defer cancel()
	ts, err := d.TimestampContext(ctx)
	fmt.Println(err, ts.Second < 1000000)
	// Output: <nil> true
}

func ExampleVersion() {
	fmt.Println(olvadi.Version())
	// Output: 2.1
}

func ExampleResultText() {
	fmt.Println(olvadi.ResultText(16))
	// Output: no reply from the device within the timeout
}
