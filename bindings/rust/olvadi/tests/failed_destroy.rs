//! A destroy that fails (the socket's close reported an error) has closed
//! the socket and keeps the handle's memory until the next destroy: dropping
//! the Device destroys again, so nothing is left. The library's failure
//! injection is a function of the static library, so the test needs the
//! `bundled` feature (`cargo test --features bundled --test failed_destroy`);
//! a program of its own, so that no other test uses the library meanwhile.
#![cfg(feature = "bundled")]

use std::net::UdpSocket;
use std::os::raw::c_int;
use std::sync::atomic::{AtomicBool, AtomicI32, Ordering};
use std::time::Duration;

use olvadi::Device;

// The platform layer's kinds of call that the hook tells apart, in the
// order of `enum plat_call` (src/platform/platform.h).
const PLAT_CALL_ALLOC: c_int = 0;
const PLAT_CALL_FREE: c_int = 1;
const PLAT_CALL_SOCKET_CLOSE: c_int = 6;

type Hook = extern "C" fn(call: c_int, error: *mut c_int) -> bool;

extern "C" {
    // void plat_set_fault_hook(bool (*)(plat_call, plat_error *)): C++, so
    // by its mangled name.
    #[link_name = "_Z19plat_set_fault_hookPFb9plat_callP10plat_errorE"]
    fn plat_set_fault_hook(hook: Option<Hook>);
}

static LIVE_BLOCKS: AtomicI32 = AtomicI32::new(0);
static FAIL_CLOSES: AtomicBool = AtomicBool::new(false);

extern "C" fn hook(call: c_int, _error: *mut c_int) -> bool {
    match call {
        PLAT_CALL_ALLOC => {
            LIVE_BLOCKS.fetch_add(1, Ordering::SeqCst);
        }
        PLAT_CALL_FREE => {
            LIVE_BLOCKS.fetch_sub(1, Ordering::SeqCst);
        }
        _ => {}
    }
    call == PLAT_CALL_SOCKET_CLOSE && FAIL_CLOSES.load(Ordering::SeqCst)
}

fn descriptors() -> usize {
    std::fs::read_dir("/proc/self/fd").map(|d| d.count()).unwrap_or(0)
}

#[test]
fn a_drop_whose_destroy_fails_destroys_again_and_leaves_nothing() {
    let peer = UdpSocket::bind("127.0.0.2:0").unwrap();
    let port = peer.local_addr().unwrap().port();
    FAIL_CLOSES.store(true, Ordering::SeqCst);
    // SAFETY: the hook is a plain function; no other thread uses the library.
    unsafe { plat_set_fault_hook(Some(hook)) };
    let before = descriptors();
    let device = Device::open("127.0.0.2", port, Duration::from_millis(100)).unwrap();
    assert!(LIVE_BLOCKS.load(Ordering::SeqCst) > 0, "the hook saw no allocation of the handle");
    drop(device);
    let left = LIVE_BLOCKS.load(Ordering::SeqCst);
    let after = descriptors();
    // SAFETY: as above.
    unsafe { plat_set_fault_hook(None) };
    assert_eq!(left, 0, "blocks of the library left after a drop whose destroy failed");
    assert_eq!(after, before, "descriptors before the open and after the drop");
}
