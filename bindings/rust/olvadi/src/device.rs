use std::ffi::CString;
use std::marker::PhantomData;
use std::ptr::NonNull;
use std::time::Duration;

use olvadi_sys as sys;

use crate::error::{check, Error, Result};
use crate::item::{Item, WriteItem};

/// The device's clock, its two words in the order of the reply.
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash)]
pub struct Timestamp {
    /// The reply's first word (the simulator's whole seconds).
    pub first: u32,
    /// The reply's second word (the simulator's microseconds within them).
    pub second: u32,
}

/// The longest timeout [`Device::open`] takes: `OLVADI_TIMEOUT_MS_MAX`
/// milliseconds (a little over 71 minutes).
pub const TIMEOUT_MAX: Duration = Duration::from_millis(sys::OLVADI_TIMEOUT_MS_MAX as u64);

/// The most items one read or write takes: `OLVADI_ITEMS_MAX`. The library
/// spreads a long list over as many frames as it needs; a longer list is
/// refused rather than split into several calls that could fail halfway.
pub const ITEMS_MAX: usize = sys::OLVADI_ITEMS_MAX as usize;

/// One device: a handle of the library, with its own socket.
///
/// A `Device` can move to another thread (`Send`) but not be shared between
/// threads (not `Sync`): the library's handle serves one thread at a time.
/// To use one device from several threads, put it behind a `Mutex`. Dropping
/// it closes the socket.
///
/// ```
/// # let sim = olvadi::doc_support::Simulator::start();
/// # let (address, port) = (sim.address(), sim.port());
/// use std::time::Duration;
/// use olvadi::{Device, Item, WriteItem};
///
/// let mut device = Device::open(address, port, Duration::from_millis(500))?;
/// device.write(&[WriteItem::number(0x40, 2, 0x1234)], true)?;
/// let mut items = [Item::number(0x40, 2), Item::number(0x12, 1)];
/// device.read(&mut items)?;
/// assert_eq!((items[0].value(), items[1].value()), (0x1234, 42));
/// # Ok::<(), olvadi::Error>(())
/// ```
///
/// ```compile_fail
/// fn shared<T: Sync>() {}
/// shared::<olvadi::Device>(); // a Device is not Sync
/// ```
pub struct Device {
    handle: NonNull<sys::olvadi_handle>,
    port: u16,
    timeout: Duration,
    // Not Sync (and not Send, until said so below).
    _one_thread_at_a_time: PhantomData<*mut sys::olvadi_handle>,
}

// SAFETY: a handle may be used from any thread, one at a time; `&mut self`
// on every call and the missing Sync see to the one at a time.
unsafe impl Send for Device {}

fn timeout_ms(timeout: Duration) -> Result<u32> {
    if timeout > TIMEOUT_MAX {
        return Err(Error::argument("the timeout is longer than 4,294,967 ms"));
    }
    // Rounded up, so that a timeout under a millisecond is not 0 (no limit).
    let ms = (timeout.as_nanos() + 999_999) / 1_000_000;
    Ok(ms.min(u128::from(sys::OLVADI_TIMEOUT_MS_MAX)) as u32)
}

fn count(len: usize) -> Result<u16> {
    match len {
        0 => Err(Error::argument("the item list is empty")),
        n if n > ITEMS_MAX => Err(Error::argument("the item list has more than 65,535 items")),
        n => Ok(n as u16),
    }
}

impl Device {
    /// Opens a handle to the device at `address` (dotted-decimal IPv4, as
    /// the library reads it) and UDP `port`. `timeout` is the wait for each
    /// reply frame, rounded up to whole milliseconds; `Duration::ZERO` waits
    /// without limit, and more than [`TIMEOUT_MAX`] is an argument error.
    /// Nothing is sent.
    pub fn open(address: &str, port: u16, timeout: Duration) -> Result<Device> {
        let ms = timeout_ms(timeout)?;
        let target = CString::new(address).map_err(|_| Error::argument("the address holds a NUL character"))?;
        let mut handle = std::ptr::null_mut();
        // SAFETY: out and target are valid for the call.
        check(unsafe { sys::olvadi_create(&mut handle, target.as_ptr(), port, ms) })
            .map_err(|e| e.towards(address, port))?;
        let handle = NonNull::new(handle).ok_or_else(|| Error::from_code(sys::OLVADI_ERR_HANDLE))?;
        Ok(Device { handle, port, timeout, _one_thread_at_a_time: PhantomData })
    }

    /// Reads every item's value in one exchange (or as many frames as the
    /// list needs): numbers into the items, long values into their buffers.
    /// Allocates nothing.
    ///
    /// An empty list, or one of more than [`ITEMS_MAX`] items, is an argument
    /// error with nothing sent. When the read fails, some items may already
    /// hold new values (those of the frames that came back).
    pub fn read(&mut self, items: &mut [Item<'_>]) -> Result<()> {
        let n = count(items.len())?;
        // SAFETY: the records are `n` valid olvadi_value with their buffers
        // borrowed mutably for the call.
        check(unsafe { sys::olvadi_values_get(self.handle.as_ptr(), Item::raw_slice(items), n) })
    }

    /// Writes every item; with `wait_for_reply` the call returns when the
    /// device has acknowledged, without it as soon as the frames are sent.
    ///
    /// An empty list, one of more than [`ITEMS_MAX`] items, or a number that
    /// does not fit its length is an argument error with nothing sent.
    pub fn write(&mut self, items: &[WriteItem<'_>], wait_for_reply: bool) -> Result<()> {
        let n = count(items.len())?;
        if !items.iter().all(WriteItem::fits) {
            return Err(Error::argument("a value does not fit in its length"));
        }
        // SAFETY: the records are `n` valid olvadi_value; the library only
        // reads them and the buffers they point at.
        check(unsafe {
            sys::olvadi_values_set(self.handle.as_ptr(), WriteItem::raw_slice(items), n, u8::from(wait_for_reply))
        })
    }

    /// The device's timestamp.
    pub fn timestamp(&mut self) -> Result<Timestamp> {
        let (mut first, mut second) = (0, 0);
        // SAFETY: both outputs are valid for the call.
        check(unsafe { sys::olvadi_timestamp_get(self.handle.as_ptr(), &mut first, &mut second) })?;
        Ok(Timestamp { first, second })
    }

    /// The port given to [`Device::open`].
    pub fn port(&self) -> u16 {
        self.port
    }

    /// The timeout given to [`Device::open`].
    pub fn timeout(&self) -> Duration {
        self.timeout
    }

    /// The library's handle, for calls through `olvadi-sys`. It stays the
    /// device's: do not destroy it.
    pub fn as_raw(&mut self) -> *mut sys::olvadi_handle {
        self.handle.as_ptr()
    }
}

impl Drop for Device {
    fn drop(&mut self) {
        // SAFETY: the handle is the device's own and used no more.
        if unsafe { sys::olvadi_destroy(self.handle.as_ptr()) } != sys::OLVADI_OK {
            // A destroy that failed has closed the socket and kept the
            // handle's memory; the library releases it on the next destroy.
            // SAFETY: the handle is still the library's, kept for this call.
            unsafe { sys::olvadi_destroy(self.handle.as_ptr()) };
        }
    }
}

impl std::fmt::Debug for Device {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("Device").field("port", &self.port).field("timeout", &self.timeout).finish()
    }
}

/// The library's version, from the library loaded (not the header).
#[derive(Debug, Clone, Copy, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub struct Version {
    /// Changes when the interface changes incompatibly.
    pub major: u8,
    /// Changes when the interface grows.
    pub minor: u8,
}

impl std::fmt::Display for Version {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        write!(f, "{}.{}", self.major, self.minor)
    }
}

/// The version of the library this program runs with.
///
/// ```
/// let v = olvadi::version();
/// assert_eq!((v.major, v.minor), (2, 1));
/// println!("libolvadi {v}");
/// ```
pub fn version() -> Version {
    let mut raw = 0u32;
    // SAFETY: out is valid; the call cannot fail with a valid pointer.
    unsafe { sys::olvadi_version_get(&mut raw) };
    Version { major: (raw >> 8) as u8, minor: raw as u8 }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn timeouts_round_up_to_milliseconds_and_stop_at_the_maximum() {
        for (given, ms) in [
            (Duration::ZERO, Some(0)),
            (Duration::from_nanos(1), Some(1)),
            (Duration::from_micros(1500), Some(2)),
            (Duration::from_millis(1000), Some(1000)),
            (TIMEOUT_MAX, Some(4_294_967)),
            (TIMEOUT_MAX + Duration::from_nanos(1), None),
            (Duration::from_secs(u64::MAX), None),
        ] {
            assert_eq!(timeout_ms(given).ok(), ms, "{given:?}");
        }
    }
}
