use std::fmt;
use std::net::Ipv4Addr;

/// What went wrong, by the library's result code.
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash)]
#[non_exhaustive]
pub enum ErrorKind {
    /// 1: a bad argument (an empty or too long item list, a bad address or
    /// timeout, a value that does not fit its length); nothing was sent.
    Argument,
    /// 2: not a valid handle.
    Handle,
    /// 3: writing to the device failed.
    Write,
    /// 4: reading from the device failed.
    Read,
    /// 6: out of memory.
    Memory,
    /// 7: the socket layer could not be started.
    NetInit,
    /// 8 to 12: the reply was malformed, or answered another request.
    Reply,
    /// 13: the device does not support the operation, or failed.
    General,
    /// 14: a socket operation failed.
    Socket,
    /// 15: the local address and port could not be bound.
    Bind,
    /// 16: no reply within the timeout; 17: sending timed out.
    Timeout,
    /// A code this crate does not know.
    Other,
}

/// An error from the library: its result code and the library's sentence
/// for it, and for an argument refused by this crate what was wrong. A
/// failed bind (15) of [`Device::open`](crate::Device::open) also names the
/// port and the device, and `Display` says what to try.
///
/// Small and `Copy`: making one allocates nothing.
#[derive(Clone, Copy, PartialEq, Eq, Hash)]
pub struct Error {
    code: i32,
    detail: &'static str,
    // For a failed bind (15) in open: the device's address and port, which
    // `Display` names (see `bind_hint`).
    towards: Option<(Ipv4Addr, u16)>,
}

impl Error {
    pub(crate) fn from_code(code: i32) -> Error {
        Error { code, detail: "", towards: None }
    }

    pub(crate) fn argument(detail: &'static str) -> Error {
        Error { code: olvadi_sys::OLVADI_ERR_ARGUMENT, detail, towards: None }
    }

    /// The error of opening `address` and `port`: a failed bind names them.
    pub(crate) fn towards(self, address: &str, port: u16) -> Error {
        match address.parse() {
            Ok(ip) if self.code == olvadi_sys::OLVADI_ERR_BIND => Error { towards: Some((ip, port)), ..self },
            _ => self,
        }
    }

    /// The library's result code (1 for an argument refused by this crate,
    /// as the library itself would).
    pub fn code(&self) -> i32 {
        self.code
    }

    /// The library's sentence for the code, as [`result_text`] gives it.
    pub fn text(&self) -> &'static str {
        result_text(self.code)
    }

    /// What this crate found wrong with an argument, or "" when the code
    /// came from the library.
    pub fn detail(&self) -> &'static str {
        self.detail
    }

    /// The kind of failure, for matching.
    pub fn kind(&self) -> ErrorKind {
        match self.code {
            1 => ErrorKind::Argument,
            2 => ErrorKind::Handle,
            3 => ErrorKind::Write,
            4 => ErrorKind::Read,
            6 => ErrorKind::Memory,
            7 => ErrorKind::NetInit,
            8..=12 => ErrorKind::Reply,
            13 => ErrorKind::General,
            14 => ErrorKind::Socket,
            15 => ErrorKind::Bind,
            16 | 17 => ErrorKind::Timeout,
            _ => ErrorKind::Other,
        }
    }
}

impl fmt::Debug for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Error")
            .field("code", &self.code)
            .field("text", &self.text())
            .field("detail", &self.detail)
            .field("towards", &self.towards)
            .finish()
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{} (olvadi code {})", self.text(), self.code)?;
        if !self.detail.is_empty() {
            write!(f, ": {}", self.detail)?;
        }
        if let Some((address, port)) = self.towards {
            f.write_str(": ")?;
            bind_hint(f, address, port)?;
        }
        Ok(())
    }
}

/// What a failed bind (15) means, and what to try; the same words in every
/// binding.
fn bind_hint(f: &mut fmt::Formatter<'_>, address: Ipv4Addr, port: u16) -> fmt::Result {
    write!(
        f,
        "the local port {port} could not be bound on the address towards {address}. A device on this host's own \
         address holds that port itself: run it on another loopback address such as 127.0.0.2. Otherwise another \
         program holds the port, or this program has the device open already"
    )
}

impl std::error::Error for Error {}

/// The result of every call that can fail.
pub type Result<T> = std::result::Result<T, Error>;

/// The library's sentence for a result code, "unknown result code" for a
/// code it does not have.
///
/// ```
/// assert_eq!(olvadi::result_text(16), "no reply from the device within the timeout");
/// assert_eq!(olvadi::result_text(5), "unknown result code");
/// ```
pub fn result_text(code: i32) -> &'static str {
    olvadi_sys::olvadi_result_text(code)
}

/// Turns a result code into a `Result`.
pub(crate) fn check(code: i32) -> Result<()> {
    if code == olvadi_sys::OLVADI_OK {
        Ok(())
    } else {
        Err(Error::from_code(code))
    }
}
