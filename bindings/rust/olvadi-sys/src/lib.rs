//! Raw declarations of libolvadi's C interface (`olvadi.h`): the six
//! functions, the value record, the result codes and the header's limits.
//!
//! Everything here is as the header has it; the safe API is the `olvadi`
//! crate. The library is found with `pkg-config`, or in `OLVADI_LIB_DIR`, or
//! built from the sources packed into this crate with the `bundled` feature
//! (see the README).
#![allow(non_camel_case_types)]

use std::marker::{PhantomData, PhantomPinned};
use std::os::raw::{c_char, c_void};

/// `OLVADI_VERSION`: major in the high byte, minor in the low byte.
pub const OLVADI_VERSION: u32 = 0x0201;
/// `OLVADI_TIMEOUT_MS_MAX`: the longest reply timeout `olvadi_create` takes.
pub const OLVADI_TIMEOUT_MS_MAX: u32 = 4_294_967;
/// `OLVADI_ITEMS_MAX`: the most items one call takes (its `count` is 16 bits).
pub const OLVADI_ITEMS_MAX: u32 = 65_535;

pub const OLVADI_OK: i32 = 0;
pub const OLVADI_ERR_ARGUMENT: i32 = 1;
pub const OLVADI_ERR_HANDLE: i32 = 2;
pub const OLVADI_ERR_WRITE: i32 = 3;
pub const OLVADI_ERR_READ: i32 = 4;
pub const OLVADI_ERR_MEMORY: i32 = 6;
pub const OLVADI_ERR_NET_INIT: i32 = 7;
pub const OLVADI_ERR_FRAME: i32 = 8;
pub const OLVADI_ERR_COMMAND: i32 = 9;
pub const OLVADI_ERR_VALUES: i32 = 10;
pub const OLVADI_ERR_SEQUENCE: i32 = 11;
pub const OLVADI_ERR_NOT_REPLY: i32 = 12;
pub const OLVADI_ERR_GENERAL: i32 = 13;
pub const OLVADI_ERR_SOCKET: i32 = 14;
pub const OLVADI_ERR_BIND: i32 = 15;
pub const OLVADI_ERR_RX_TIMEOUT: i32 = 16;
pub const OLVADI_ERR_TX_TIMEOUT: i32 = 17;

/// Every result code with its sentence, as the header's `OLVADI_RESULTS`
/// list has them (a test compares the two).
pub const OLVADI_RESULTS: [(i32, &str); 17] = [
    (OLVADI_OK, "success"),
    (OLVADI_ERR_ARGUMENT, "invalid argument"),
    (OLVADI_ERR_HANDLE, "not a valid handle"),
    (OLVADI_ERR_WRITE, "writing to the device failed"),
    (OLVADI_ERR_READ, "reading from the device failed"),
    (OLVADI_ERR_MEMORY, "out of memory"),
    (OLVADI_ERR_NET_INIT, "the socket layer could not be started"),
    (OLVADI_ERR_FRAME, "malformed reply frame"),
    (OLVADI_ERR_COMMAND, "reply carries another command"),
    (OLVADI_ERR_VALUES, "reply too short for the requested values"),
    (OLVADI_ERR_SEQUENCE, "reply carries another sequence number"),
    (OLVADI_ERR_NOT_REPLY, "frame received is not a reply"),
    (OLVADI_ERR_GENERAL, "operation not supported or general failure"),
    (OLVADI_ERR_SOCKET, "socket operation failed"),
    (OLVADI_ERR_BIND, "the local address and port could not be bound"),
    (OLVADI_ERR_RX_TIMEOUT, "no reply from the device within the timeout"),
    (OLVADI_ERR_TX_TIMEOUT, "sending timed out"),
];

/// The header's `olvadi_result_text`, which is inline there and so not in
/// the library: the sentence for a code, "unknown result code" for any other.
pub fn olvadi_result_text(code: i32) -> &'static str {
    let mut i = 0;
    while i < OLVADI_RESULTS.len() {
        if OLVADI_RESULTS[i].0 == code {
            return OLVADI_RESULTS[i].1;
        }
        i += 1;
    }
    "unknown result code"
}

/// The opaque handle of one device.
#[repr(C)]
pub struct olvadi_handle {
    _private: [u8; 0],
    _not_send_sync_unpin: PhantomData<(*mut u8, PhantomPinned)>,
}

/// The header's anonymous union of `olvadi_value`: `value` for a length of 4
/// or less, `data` (the caller's `length` bytes) above 4.
#[repr(C)]
#[derive(Clone, Copy)]
pub union olvadi_value_payload {
    pub value: u32,
    pub data: *mut c_void,
}

/// One value on the device (`olvadi_value`). Rust has no anonymous unions:
/// the header's `value` and `data` are `payload.value` and `payload.data`.
#[repr(C)]
#[derive(Clone, Copy)]
pub struct olvadi_value {
    pub id: u32,
    pub length: u16,
    pub payload: olvadi_value_payload,
}

extern "C" {
    pub fn olvadi_create(out: *mut *mut olvadi_handle, target: *const c_char, port: u16, timeout_ms: u32) -> i32;
    pub fn olvadi_destroy(handle: *mut olvadi_handle) -> i32;
    pub fn olvadi_version_get(out: *mut u32) -> i32;
    pub fn olvadi_timestamp_get(handle: *mut olvadi_handle, first: *mut u32, second: *mut u32) -> i32;
    pub fn olvadi_values_get(handle: *mut olvadi_handle, items: *mut olvadi_value, count: u16) -> i32;
    pub fn olvadi_values_set(
        handle: *mut olvadi_handle,
        items: *const olvadi_value,
        count: u16,
        wait_for_reply: u8,
    ) -> i32;
}
