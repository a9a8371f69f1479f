//! A client for devices that speak a compact binary request/reply protocol
//! over UDP: the safe API over libolvadi (through `olvadi-sys`).
//!
//! ```
//! # let sim = olvadi::doc_support::Simulator::start();
//! # let (address, port) = (sim.address(), sim.port());
//! use std::time::Duration;
//! use olvadi::{Device, Item};
//!
//! let mut device = Device::open(address, port, Duration::from_secs(1))?;
//! let mut text = [0u8; 16];
//! let mut items = [Item::number(0x10, 2), Item::number(0x11, 4), Item::bytes(0x30, &mut text)];
//! device.read(&mut items)?;
//! assert_eq!(items[0].value(), 1234);
//! assert_eq!(items[1].value(), 123456);
//! assert_eq!(items[2].data(), Some(&b"olvadi-sim value"[..]));
//! let clock = device.timestamp()?;
//! println!("device clock {} {}", clock.first, clock.second);
//! # Ok::<(), olvadi::Error>(())
//! ```
//!
//! Failures are [`Error`]s carrying the library's code and sentence:
//!
//! ```
//! # let sim = olvadi::doc_support::Simulator::start();
//! # let (address, port) = (sim.address(), sim.port());
//! let mut device = olvadi::Device::open(address, port, std::time::Duration::from_millis(100))?;
//! let error = device.read(&mut []).unwrap_err();
//! assert_eq!(error.kind(), olvadi::ErrorKind::Argument);
//! assert_eq!((error.code(), error.text()), (1, "invalid argument"));
//! # Ok::<(), olvadi::Error>(())
//! ```
#![warn(missing_docs)]

mod device;
mod error;
mod item;

#[doc(hidden)]
pub mod doc_support;

pub use device::{version, Device, Timestamp, Version, ITEMS_MAX, TIMEOUT_MAX};
pub use error::{result_text, Error, ErrorKind, Result};
pub use item::{Item, WriteItem, NUMBER_MAX_LENGTH};
