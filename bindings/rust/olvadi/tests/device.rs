//! The safe API against olvadi-sim (OLVADI_SIM), and against a plain UDP
//! socket where a test must see that nothing was sent.

use std::net::UdpSocket;
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use olvadi::doc_support::Simulator;
use olvadi::{Device, ErrorKind, Item, WriteItem};

/// A simulator and a device open to it. The library binds the device's port
/// number on the local side too; when another program holds it (15), the
/// simulator is started again on another port.
fn device_with(args: &[&str], timeout: Duration) -> (Simulator, Device) {
    for _ in 0..20 {
        let sim = Simulator::start_with(args);
        match Device::open(sim.address(), sim.port(), timeout) {
            Ok(device) => return (sim, device),
            Err(e) if e.kind() == ErrorKind::Bind => continue,
            Err(e) => panic!("open: {e}"),
        }
    }
    panic!("no port free on both sides");
}

fn device() -> (Simulator, Device) {
    device_with(&[], Duration::from_secs(2))
}

/// A silent peer on 127.0.0.2 and a device aimed at it.
fn silent_peer() -> (UdpSocket, Device) {
    for _ in 0..20 {
        let peer = UdpSocket::bind("127.0.0.2:0").unwrap();
        let port = peer.local_addr().unwrap().port();
        match Device::open("127.0.0.2", port, Duration::from_millis(200)) {
            Ok(device) => {
                peer.set_read_timeout(Some(Duration::from_millis(150))).unwrap();
                return (peer, device);
            }
            Err(e) if e.kind() == ErrorKind::Bind => continue,
            Err(e) => panic!("open: {e}"),
        }
    }
    panic!("no port free on both sides");
}

fn assert_nothing_sent(peer: &UdpSocket) {
    let mut buf = [0u8; 65536];
    if let Ok((n, from)) = peer.recv_from(&mut buf) {
        panic!("a refused call sent {n} bytes from {from}");
    }
}

#[test]
fn reads_numbers_and_long_values_of_the_sample() {
    let (_sim, mut device) = device();
    let mut eight = [0u8; 8];
    let mut sixteen = [0u8; 16];
    let mut items = [
        Item::number(0x10, 2),
        Item::number(0x11, 4),
        Item::number(0x12, 1),
        Item::number(0x10, 1), // fitted to the right: 0x04D2 read as one byte
        Item::number(0x99, 0), // only the id
        Item::bytes(0x20, &mut eight),
        Item::bytes(0x30, &mut sixteen),
    ];
    device.read(&mut items).unwrap();
    let numbers: Vec<u32> = items[..5].iter().map(Item::value).collect();
    assert_eq!(numbers, [1234, 123456, 42, 0xD2, 0]);
    assert_eq!(items[5].data(), Some(&[0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef][..]));
    assert_eq!(items[6].data(), Some(&b"olvadi-sim value"[..]));
    // The read went straight into the caller's buffer.
    assert_eq!(&sixteen, b"olvadi-sim value");
}

#[test]
fn writes_read_back_acknowledged_or_not() {
    let (_sim, mut device) = device();
    let long: Vec<u8> = (0..1000u32).map(|i| (i * 7) as u8).collect();
    for (round, ack) in [(1u32, true), (2, false)] {
        let items = [
            WriteItem::number(0x100, 1, 0x80 + round),
            WriteItem::number(0x101, 3, 0x00ab_cdef - round),
            WriteItem::number(0x102, 4, 0xffff_fff0 + round),
            WriteItem::bytes(0x103, &long[round as usize..]),
        ];
        device.write(&items, ack).unwrap();
        let mut back = vec![0u8; long.len() - round as usize];
        let mut read =
            [Item::number(0x100, 1), Item::number(0x101, 3), Item::number(0x102, 4), Item::bytes(0x103, &mut back)];
        // A write without acknowledgement is done when the device takes it;
        // the read after it is answered after it.
        device.read(&mut read).unwrap();
        assert_eq!(
            [read[0].value(), read[1].value(), read[2].value()],
            [0x80 + round, 0x00ab_cdef - round, 0xffff_fff0 + round],
            "ack {ack}"
        );
        assert_eq!(read[3].data().unwrap(), &long[round as usize..]);
    }
}

#[test]
fn timestamp_words_come_in_reply_order() {
    let (_sim, mut device) = device();
    let a = device.timestamp().unwrap();
    std::thread::sleep(Duration::from_millis(20));
    let b = device.timestamp().unwrap();
    // The simulator's words: whole seconds, then microseconds within them.
    assert!(a.second < 1_000_000 && b.second < 1_000_000);
    let us = |t: olvadi::Timestamp| u64::from(t.first) * 1_000_000 + u64::from(t.second);
    assert!(us(b) >= us(a) + 20_000, "{a:?} then {b:?}");
}

#[test]
fn bad_lists_are_argument_errors_with_nothing_sent() {
    let (peer, mut device) = silent_peer();
    let too_many_reads: Vec<Item> = (0..olvadi::ITEMS_MAX as u32 + 1).map(|id| Item::number(id, 1)).collect();
    let too_many_writes: Vec<WriteItem> =
        (0..olvadi::ITEMS_MAX as u32 + 1).map(|id| WriteItem::number(id, 1, 0)).collect();
    let mut too_many_reads = too_many_reads;
    let cases: Vec<(&str, olvadi::Result<()>)> = vec![
        ("empty read", device.read(&mut [])),
        ("empty write", device.write(&[], true)),
        ("65,536 reads", device.read(&mut too_many_reads)),
        ("65,536 writes", device.write(&too_many_writes, true)),
        ("256 in one byte", device.write(&[WriteItem::number(1, 1, 256)], true)),
        ("65,536 in two bytes", device.write(&[WriteItem::number(1, 2, 0x1_0000)], false)),
        ("1 in no bytes", device.write(&[WriteItem::number(1, 0, 1)], true)),
    ];
    for (name, result) in cases {
        let error = result.expect_err(name);
        assert_eq!(
            (error.code(), error.kind(), error.text()),
            (1, ErrorKind::Argument, "invalid argument"),
            "{name}"
        );
        assert!(!error.detail().is_empty(), "{name}");
        assert_nothing_sent(&peer);
    }
    // The largest numbers that fit are sent.
    device.write(&[WriteItem::number(1, 1, 255), WriteItem::number(2, 3, 0xff_ffff)], false).unwrap();
    let mut buf = [0u8; 64];
    assert!(peer.recv_from(&mut buf).is_ok(), "the write that fits was not sent");
}

#[test]
fn the_longest_list_is_taken_and_spread_over_frames() {
    let (_sim, mut device) = device();
    let mut items: Vec<Item> = (0..olvadi::ITEMS_MAX as u32).map(|i| Item::number(0x10 + (i % 3), 1)).collect();
    device.read(&mut items).unwrap();
    assert!(items.iter().enumerate().all(|(i, item)| item.value() == [0xD2, 0x40, 42][i % 3]));
}

#[test]
fn bad_addresses_and_timeouts_are_the_librarys_argument_errors() {
    for (address, timeout) in [
        ("localhost", Duration::from_millis(10)),
        ("127.0.0.256", Duration::from_millis(10)),
        ("127.0.0.2 ", Duration::from_millis(10)),
        ("", Duration::from_millis(10)),
        ("127.0\0.0.2", Duration::from_millis(10)),
        ("127.0.0.2", olvadi::TIMEOUT_MAX + Duration::from_millis(1)),
    ] {
        let error = Device::open(address, 40000, timeout).expect_err(address);
        assert_eq!((error.code(), error.kind()), (1, ErrorKind::Argument), "{address:?} {timeout:?}");
    }
}

#[test]
fn a_silent_device_times_out_after_the_timeout_with_code_and_text() {
    let (_peer, mut device) = silent_peer();
    let start = Instant::now();
    let error = device.timestamp().unwrap_err();
    let took = start.elapsed();
    assert_eq!((error.code(), error.kind()), (16, ErrorKind::Timeout));
    assert_eq!(error.text(), "no reply from the device within the timeout");
    assert_eq!(error.to_string(), "no reply from the device within the timeout (olvadi code 16)");
    assert!(took >= Duration::from_millis(200) && took < Duration::from_secs(5), "{took:?}");
}

#[test]
fn version_is_the_headers() {
    let v = olvadi::version();
    assert_eq!(u32::from(v.major) << 8 | u32::from(v.minor), olvadi_sys::OLVADI_VERSION);
    assert_eq!(v.to_string(), "2.1");
}

/// Devices moved to threads of their own, each checking every value against
/// what it wrote to its own device; and one device behind a Mutex shared by
/// threads that each check their own ids.
#[test]
// The workers are collected so that they all run at once, beside the sharers.
#[allow(clippy::needless_collect)]
fn devices_moved_to_threads_and_shared_behind_a_mutex() {
    const ROUNDS: u32 = 2000;
    let workers: Vec<_> = (0..4u32)
        .map(|t| {
            let (sim, mut device) = device();
            std::thread::spawn(move || {
                let _sim = sim;
                for i in 0..ROUNDS {
                    let value = t << 24 | i;
                    device.write(&[WriteItem::number(0x200, 4, value)], true).unwrap();
                    let mut items = [Item::number(0x200, 4), Item::number(0x12, 1)];
                    device.read(&mut items).unwrap();
                    assert_eq!((items[0].value(), items[1].value()), (value, 42), "thread {t}");
                }
            })
        })
        .collect();
    let (_sim, device) = device();
    let shared = Arc::new(Mutex::new(device));
    let sharers: Vec<_> = (0..4u32)
        .map(|t| {
            let shared = Arc::clone(&shared);
            std::thread::spawn(move || {
                for i in 0..ROUNDS {
                    let value = t << 24 | i;
                    let mut device = shared.lock().unwrap();
                    device.write(&[WriteItem::number(0x300 + t, 4, value)], true).unwrap();
                    drop(device);
                    let mut items = [Item::number(0x300 + t, 4)];
                    shared.lock().unwrap().read(&mut items).unwrap();
                    assert_eq!(items[0].value(), value, "sharer {t}");
                }
            })
        })
        .collect();
    for handle in workers.into_iter().chain(sharers) {
        handle.join().unwrap();
    }
}

/// Simulators on 127.0.9.1 to 127.0.9.16, all on the port the first was
/// given, with a device open to each; again on another port when one of
/// them cannot have it.
#[cfg(target_os = "linux")]
fn on_one_port(count: u8) -> Vec<(Simulator, Device)> {
    'attempt: for _ in 0..10 {
        let mut opened: Vec<(Simulator, Device)> = Vec::new();
        let mut port = 0;
        for i in 1..=count {
            let sim = match Simulator::spawn_at(&format!("127.0.9.{i}"), port, &[]) {
                Some(sim) => sim,
                None => continue 'attempt,
            };
            port = sim.port();
            match Device::open(sim.address(), port, Duration::from_secs(2)) {
                Ok(device) => opened.push((sim, device)),
                Err(e) if e.kind() == ErrorKind::Bind => continue 'attempt,
                Err(e) => panic!("open: {e}"),
            }
        }
        return opened;
    }
    panic!("no port that {count} simulators and the devices to them could all have");
}

/// On Linux, devices to 16 devices that listen on one port are open at once,
/// each reading back what was written to it; only a second Device to one of
/// the same devices is refused with 15, saying which port, towards which
/// device, and what to try.
#[cfg(target_os = "linux")]
#[test]
fn devices_on_one_port_are_open_at_once_and_only_the_same_device_twice_is_15() {
    let mut opened = on_one_port(16);
    for (i, (_, device)) in opened.iter_mut().enumerate() {
        device.write(&[WriteItem::number(0x300, 4, 0xd0000 + i as u32)], true).unwrap();
    }
    for (i, (sim, device)) in opened.iter_mut().enumerate() {
        let mut back = [Item::number(0x300, 4)];
        device.read(&mut back).unwrap();
        assert_eq!(back[0].value(), 0xd0000 + i as u32, "device {i} on {}", sim.address());
    }
    let (sim, _) = &opened[3];
    let error = Device::open(sim.address(), sim.port(), Duration::from_secs(1)).unwrap_err();
    assert_eq!((error.code(), error.kind()), (15, ErrorKind::Bind));
    assert_eq!(
        error.to_string(),
        format!(
            "the local address and port could not be bound (olvadi code 15): the local port {port} could not be bound \
             on the address towards {address}: this program or another has that device open already, or another \
             user's program holds the port (Linux: ss -ulpn 'sport = :{port}'; Windows, where a port serves one \
             handle whatever its device: netstat -abno -p udp)",
            port = sim.port(),
            address = sim.address()
        )
    );
}

/// A device on the host's own address: the library would bind 127.0.0.1:P
/// and aim at 127.0.0.1:P, the very endpoint it holds, so 15 whether
/// anything listens there or not, and words that say to move the device.
#[test]
fn a_device_on_the_hosts_own_address_is_told_to_move() {
    let chosen = std::net::UdpSocket::bind("127.0.0.2:0").unwrap();
    let port = chosen.local_addr().unwrap().port();
    let error = Device::open("127.0.0.1", port, Duration::from_secs(1)).unwrap_err();
    assert_eq!(error.kind(), ErrorKind::Bind);
    assert!(
        error.to_string().ends_with(&format!(
            "the local port {port} could not be bound on the address towards 127.0.0.1: the device is on this \
             host's own address and holds that port itself; run it on another loopback address such as 127.0.0.2"
        )),
        "{error}"
    );
}
