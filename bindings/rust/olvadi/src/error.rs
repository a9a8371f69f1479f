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
    // `Display` names, and the cause as open found it (see `bind_hint`).
    towards: Option<(Ipv4Addr, u16, BindCause)>,
}

// Why a bind of the device's port failed, as far as this process can tell.
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash)]
enum BindCause {
    // The port is below this, the lowest an unprivileged process may bind,
    // and the process lacks CAP_NET_BIND_SERVICE.
    Privileged(u32),
    // The device is on the address the host sends from towards it, so it
    // holds the very endpoint the library binds.
    OwnAddress,
    // Another handle to the device, or another user's socket on the port.
    Held,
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
            Ok(ip) if self.code == olvadi_sys::OLVADI_ERR_BIND => {
                Error { towards: Some((ip, port, bind_cause(ip, port))), ..self }
            }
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
        if let Some((address, port, cause)) = self.towards {
            f.write_str(": ")?;
            bind_hint(f, address, port, cause)?;
        }
        Ok(())
    }
}

/// What a failed bind (15) means, and what to try; the same words in every
/// binding.
fn bind_hint(f: &mut fmt::Formatter<'_>, address: Ipv4Addr, port: u16, cause: BindCause) -> fmt::Result {
    write!(f, "the local port {port} could not be bound on the address towards {address}: ")?;
    match cause {
        BindCause::Privileged(start) => write!(
            f,
            "the library binds the device's port number on this host too, and a port below {start} needs \
             CAP_NET_BIND_SERVICE (or a lower net.ipv4.ip_unprivileged_port_start)"
        ),
        BindCause::OwnAddress => f.write_str(
            "the device is on this host's own address and holds that port itself; run it on another loopback \
             address such as 127.0.0.2",
        ),
        BindCause::Held => write!(
            f,
            "this program or another has that device open already, or another user's program holds the port \
             (Linux: ss -ulpn 'sport = :{port}'; Windows, where a port serves one handle whatever its device: \
             netstat -abno -p udp)"
        ),
    }
}

fn bind_cause(address: Ipv4Addr, port: u16) -> BindCause {
    let start = unprivileged_port_start();
    if u32::from(port) < start && !may_bind_privileged() {
        BindCause::Privileged(start)
    } else if sends_from(address) == Some(address) {
        BindCause::OwnAddress
    } else {
        BindCause::Held
    }
}

// The lowest port a process may bind without privilege: Linux's sysctl; 0
// where no port needs privilege.
fn unprivileged_port_start() -> u32 {
    if !cfg!(target_os = "linux") {
        return 0;
    }
    std::fs::read_to_string("/proc/sys/net/ipv4/ip_unprivileged_port_start")
        .ok()
        .and_then(|text| text.trim().parse().ok())
        .unwrap_or(1024)
}

// Whether this process holds CAP_NET_BIND_SERVICE (bit 10 of its effective set).
fn may_bind_privileged() -> bool {
    let status = std::fs::read_to_string("/proc/self/status").unwrap_or_default();
    let caps = status.lines().find_map(|line| line.strip_prefix("CapEff:"));
    match caps.and_then(|caps| u64::from_str_radix(caps.trim(), 16).ok()) {
        Some(caps) => caps >> 10 & 1 == 1,
        None => true,
    }
}

// The local address the system sends from towards the device; a connected
// UDP socket sends nothing.
fn sends_from(address: Ipv4Addr) -> Option<Ipv4Addr> {
    let socket = std::net::UdpSocket::bind((Ipv4Addr::UNSPECIFIED, 0)).ok()?;
    socket.connect((address, 9)).ok()?;
    match socket.local_addr().ok()? {
        std::net::SocketAddr::V4(local) => Some(*local.ip()),
        std::net::SocketAddr::V6(_) => None,
    }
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
