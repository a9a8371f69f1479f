//! Reads and writes a few values on one device, and its timestamp.
//!   cargo run --example read_write -- [ADDRESS [PORT]]   (default 127.0.0.2 5020)
use std::time::Duration;

use olvadi::{Device, Item, WriteItem};

fn main() -> Result<(), Box<dyn std::error::Error>> {
    let mut args = std::env::args().skip(1);
    let address = args.next().unwrap_or_else(|| "127.0.0.2".to_string());
    let port: u16 = args.next().as_deref().unwrap_or("5020").parse()?;
    println!("library {}", olvadi::version());

    let mut device = Device::open(&address, port, Duration::from_secs(1))?;
    let mut name = [0u8; 16];
    let mut items = [Item::number(0x10, 2), Item::number(0x11, 4), Item::bytes(0x30, &mut name)];
    device.read(&mut items)?;
    println!("0x10 = {}, 0x11 = {}", items[0].value(), items[1].value());
    println!("0x30 = {:?}", String::from_utf8_lossy(items[2].data().unwrap_or_default()));

    device.write(&[WriteItem::number(0x12, 1, 43), WriteItem::bytes(0x40, b"written by rust")], true)?;
    let mut back = [Item::number(0x12, 1)];
    device.read(&mut back)?;
    println!("0x12 = {} after the write", back[0].value());

    match device.timestamp() {
        Ok(clock) => println!("timestamp {} {}", clock.first, clock.second),
        Err(e) if e.kind() == olvadi::ErrorKind::Timeout => println!("no timestamp: {e}"),
        Err(e) => return Err(e.into()),
    }
    Ok(())
}
