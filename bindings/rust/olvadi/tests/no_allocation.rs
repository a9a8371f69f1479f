//! Reads, writes and timestamps allocate nothing on their way (the items
//! go to the library as they are), counted by this program's allocator.

use std::alloc::{GlobalAlloc, Layout, System};
use std::sync::atomic::{AtomicUsize, Ordering};
use std::time::Duration;

use olvadi::doc_support::Simulator;
use olvadi::{Device, ErrorKind, Item, WriteItem};

struct Counting;
static ALLOCATIONS: AtomicUsize = AtomicUsize::new(0);

unsafe impl GlobalAlloc for Counting {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::SeqCst);
        System.alloc(layout)
    }
    unsafe fn dealloc(&self, ptr: *mut u8, layout: Layout) {
        System.dealloc(ptr, layout)
    }
    unsafe fn realloc(&self, ptr: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::SeqCst);
        System.realloc(ptr, layout, new_size)
    }
}

#[global_allocator]
static COUNTING: Counting = Counting;

#[test]
fn calls_allocate_nothing_on_success_or_failure() {
    let (_sim, mut device) = loop {
        let sim = Simulator::start();
        match Device::open(sim.address(), sim.port(), Duration::from_secs(2)) {
            Ok(device) => break (sim, device),
            Err(e) if e.kind() == ErrorKind::Bind => continue,
            Err(e) => panic!("{e}"),
        }
    };
    let mut text = [0u8; 16];
    let long = [7u8; 300];
    let before = ALLOCATIONS.load(Ordering::SeqCst);
    for _ in 0..200 {
        let mut items = [Item::number(0x10, 2), Item::number(0x11, 4), Item::bytes(0x30, &mut text)];
        device.read(&mut items).unwrap();
        device.write(&[WriteItem::number(0x12, 1, 42), WriteItem::bytes(0x40, &long)], true).unwrap();
        device.timestamp().unwrap();
        // Refused calls too.
        assert!(device.read(&mut []).is_err());
        assert!(device.write(&[WriteItem::number(1, 1, 256)], true).is_err());
    }
    let after = ALLOCATIONS.load(Ordering::SeqCst);
    assert_eq!(after - before, 0, "allocations in 200 rounds of calls");
}
