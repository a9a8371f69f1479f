use std::marker::PhantomData;
use std::os::raw::c_void;

use olvadi_sys::{olvadi_value, olvadi_value_payload};

/// The longest value that travels as a number; longer ones are bytes.
pub const NUMBER_MAX_LENGTH: u16 = 4;

fn record(id: u32, length: u16, payload: olvadi_value_payload) -> olvadi_value {
    olvadi_value { id, length, payload }
}

fn number_payload(value: u32) -> olvadi_value_payload {
    // The whole union starts zeroed, so that a pointer-sized union holds no
    // stale upper half.
    let mut payload = olvadi_value_payload { data: std::ptr::null_mut() };
    payload.value = value;
    payload
}

fn long_length(len: usize) -> u16 {
    assert!(
        len > usize::from(NUMBER_MAX_LENGTH) && len <= usize::from(u16::MAX),
        "a value in a buffer has 5 to 65,535 bytes, not {len} (4 or fewer travel as numbers)"
    );
    len as u16
}

/// One value to read: a number of 0 to 4 bytes, or bytes into a buffer the
/// caller lends for the read.
///
/// The list passed to [`Device::read`](crate::Device::read) is handed to the
/// library as it is (the type has the C record's layout), so a read makes no
/// copy of it and allocates nothing; long values land straight in the
/// caller's buffers.
///
/// ```
/// let mut name = [0u8; 16];
/// let items = [olvadi::Item::number(0x10, 2), olvadi::Item::bytes(0x30, &mut name)];
/// assert_eq!(items[0].length(), 2);
/// assert_eq!(items[1].length(), 16);
/// ```
#[repr(transparent)]
pub struct Item<'a> {
    raw: olvadi_value,
    _buffer: PhantomData<&'a mut [u8]>,
}

impl Item<'static> {
    /// A value of `length` bytes (0 to 4) that reads back as a number, most
    /// significant byte first, zero-extended. Length 0 transfers only the id.
    ///
    /// # Panics
    /// When `length` is more than 4: longer values need a buffer
    /// ([`Item::bytes`]).
    pub fn number(id: u32, length: u16) -> Item<'static> {
        assert!(
            length <= NUMBER_MAX_LENGTH,
            "a number has 0 to 4 bytes, not {length}: read longer values with Item::bytes"
        );
        Item { raw: record(id, length, number_payload(0)), _buffer: PhantomData }
    }
}

impl<'a> Item<'a> {
    /// A value read into `buffer`, whose length is the value's (5 to 65,535
    /// bytes). The buffer stays borrowed as long as the item lives.
    ///
    /// # Panics
    /// When the buffer has 4 bytes or fewer (those values are numbers:
    /// [`Item::number`]) or more than 65,535.
    pub fn bytes(id: u32, buffer: &'a mut [u8]) -> Item<'a> {
        let length = long_length(buffer.len());
        let payload = olvadi_value_payload { data: buffer.as_mut_ptr().cast::<c_void>() };
        Item { raw: record(id, length, payload), _buffer: PhantomData }
    }

    /// The id on the device.
    pub fn id(&self) -> u32 {
        self.raw.id
    }

    /// The value's length in bytes.
    pub fn length(&self) -> u16 {
        self.raw.length
    }

    /// Whether the value travels as a number (length 4 or less).
    pub fn is_number(&self) -> bool {
        self.raw.length <= NUMBER_MAX_LENGTH
    }

    /// The number last read (0 before any read, and for a value in a buffer).
    pub fn value(&self) -> u32 {
        if self.is_number() {
            // SAFETY: a number's record holds the value member.
            unsafe { self.raw.payload.value }
        } else {
            0
        }
    }

    /// The buffer of a long value, as last read; `None` for a number.
    pub fn data(&self) -> Option<&[u8]> {
        if self.is_number() {
            return None;
        }
        // SAFETY: a long value's record points at the buffer it borrows,
        // `length` bytes, for the item's lifetime.
        Some(unsafe { std::slice::from_raw_parts(self.raw.payload.data as *const u8, usize::from(self.raw.length)) })
    }

    pub(crate) fn raw_slice(items: &mut [Item<'a>]) -> *mut olvadi_value {
        items.as_mut_ptr().cast::<olvadi_value>()
    }
}

impl std::fmt::Debug for Item<'_> {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        let mut d = f.debug_struct("Item");
        d.field("id", &self.id()).field("length", &self.length());
        match self.data() {
            Some(data) => d.field("data", &data),
            None => d.field("value", &self.value()),
        };
        d.finish()
    }
}

/// One value to write: a number of 0 to 4 bytes, or bytes the caller lends.
///
/// Like [`Item`], a list of them goes to the library as it is.
///
/// ```
/// let items = [olvadi::WriteItem::number(0x12, 1, 42), olvadi::WriteItem::bytes(0x30, b"seventeen bytes!!")];
/// assert_eq!(items[1].length(), 17);
/// ```
#[repr(transparent)]
#[derive(Clone, Copy)]
pub struct WriteItem<'a> {
    raw: olvadi_value,
    _buffer: PhantomData<&'a [u8]>,
}

impl WriteItem<'static> {
    /// `value` as `length` bytes (0 to 4), most significant first. A value
    /// that does not fit in `length` bytes is refused by the write, as an
    /// argument error, with nothing sent.
    ///
    /// # Panics
    /// When `length` is more than 4 ([`WriteItem::bytes`] for longer ones).
    pub fn number(id: u32, length: u16, value: u32) -> WriteItem<'static> {
        assert!(
            length <= NUMBER_MAX_LENGTH,
            "a number has 0 to 4 bytes, not {length}: write longer values with WriteItem::bytes"
        );
        WriteItem { raw: record(id, length, number_payload(value)), _buffer: PhantomData }
    }
}

impl<'a> WriteItem<'a> {
    /// The bytes of `data` (5 to 65,535 of them), sent unchanged.
    ///
    /// # Panics
    /// When `data` has 4 bytes or fewer (write those as numbers) or more
    /// than 65,535.
    pub fn bytes(id: u32, data: &'a [u8]) -> WriteItem<'a> {
        let length = long_length(data.len());
        // The library only reads through the pointer of a write.
        let payload = olvadi_value_payload { data: data.as_ptr() as *mut c_void };
        WriteItem { raw: record(id, length, payload), _buffer: PhantomData }
    }

    /// The id on the device.
    pub fn id(&self) -> u32 {
        self.raw.id
    }

    /// The value's length in bytes.
    pub fn length(&self) -> u16 {
        self.raw.length
    }

    /// Whether the value fits its length (always, for bytes).
    pub(crate) fn fits(&self) -> bool {
        let length = self.raw.length;
        if length > NUMBER_MAX_LENGTH {
            return true;
        }
        // SAFETY: a number's record holds the value member.
        let value = unsafe { self.raw.payload.value };
        length == 4 || u64::from(value) >> (8 * u32::from(length)) == 0
    }

    pub(crate) fn raw_slice(items: &[WriteItem<'a>]) -> *const olvadi_value {
        items.as_ptr().cast::<olvadi_value>()
    }
}

impl std::fmt::Debug for WriteItem<'_> {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        let mut d = f.debug_struct("WriteItem");
        d.field("id", &self.id()).field("length", &self.length());
        if self.raw.length > NUMBER_MAX_LENGTH {
            // SAFETY: as in Item::data, for the shared borrow.
            let data = unsafe {
                std::slice::from_raw_parts(self.raw.payload.data as *const u8, usize::from(self.raw.length))
            };
            d.field("data", &data);
        } else {
            // SAFETY: a number's record holds the value member.
            d.field("value", &unsafe { self.raw.payload.value });
        }
        d.finish()
    }
}
