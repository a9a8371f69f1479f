// Reads and writes a few values on one device, and its timestamp.
//
//	go run ./examples/readwrite [ADDRESS [PORT]]   (default 127.0.0.2 5020)
package main

import (
	"errors"
	"fmt"
	"os"
	"strconv"
	"time"

	"olvadi"
)

func main() {
	address, port := "127.0.0.2", 5020
	if len(os.Args) > 1 {
		address = os.Args[1]
	}
	if len(os.Args) > 2 {
		p, err := strconv.ParseUint(os.Args[2], 10, 16)
		if err != nil {
			fmt.Fprintln(os.Stderr, "port:", err)
			os.Exit(2)
		}
		port = int(p)
	}
	if err := run(address, uint16(port)); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func run(address string, port uint16) error {
	fmt.Println("library", olvadi.Version())
	d, err := olvadi.Open(address, port, time.Second)
	if err != nil {
		return err
	}
	defer d.Close()

	items := []olvadi.Item{{ID: 0x10, Length: 2}, {ID: 0x11, Length: 4}, {ID: 0x30, Length: 16, Data: make([]byte, 16)}}
	if err := d.ReadValues(items); err != nil {
		return err
	}
	fmt.Printf("0x10 = %d, 0x11 = %d\n", items[0].Value, items[1].Value)
	fmt.Printf("0x30 = %q\n", items[2].Data)

	write := []olvadi.Item{{ID: 0x12, Length: 1, Value: 43}, {ID: 0x40, Length: 13, Data: []byte("written by go")}}
	if err := d.WriteValues(write, true); err != nil {
		return err
	}
	back := []olvadi.Item{{ID: 0x12, Length: 1}}
	if err := d.ReadValues(back); err != nil {
		return err
	}
	fmt.Printf("0x12 = %d after the write\n", back[0].Value)

	clock, err := d.Timestamp()
	switch {
	case errors.Is(err, olvadi.ErrTimeout):
		fmt.Println("no timestamp:", err)
	case err != nil:
		return err
	default:
		fmt.Println("timestamp", clock.First, clock.Second)
	}
	return nil
}
