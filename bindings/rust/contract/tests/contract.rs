//! The bindings' shared cases (bindings/contract-cases.json, or the file
//! OLVADI_CONTRACT_CASES named when the tests were built) against a silent
//! device on 127.0.0.2: bad input is an argument error with nothing sent, a
//! silent device a timeout. One test per case, written by build.rs; a case
//! that the file skips for Rust is an ignored test with the file's reason.

use std::net::UdpSocket;
use std::time::Duration;

use olvadi::{Device, ErrorKind, Item, WriteItem};
use olvadi_contract::json::{Json, Parser};

include!(concat!(env!("OUT_DIR"), "/cases.rs"));

/// A UDP socket on 127.0.0.2 that never answers, and a device aimed at it.
fn silent_device(opener: impl Fn(u16) -> olvadi::Result<Device>) -> (UdpSocket, olvadi::Result<Device>) {
    for _ in 0..20 {
        let peer = UdpSocket::bind("127.0.0.2:0").unwrap();
        peer.set_read_timeout(Some(Duration::from_millis(50))).unwrap();
        let opened = opener(peer.local_addr().unwrap().port());
        if matches!(&opened, Err(e) if e.kind() == ErrorKind::Bind) {
            continue;
        }
        return (peer, opened);
    }
    panic!("no port free on both sides");
}

fn datagrams(peer: &UdpSocket) -> usize {
    let mut buf = vec![0u8; 65536];
    let mut n = 0;
    while peer.recv_from(&mut buf).is_ok() {
        n += 1;
    }
    n
}

// A case that Rust's types cannot express is skipped only by the "rust" key
// of its "skip" in the cases file, which says why; one without it fails, so
// that the file says which cases no Rust program can make.
enum Outcome {
    Ran(olvadi::Result<()>),
    Unexpressible(String),
}

fn unexpressible(name: &str, reason: &str) -> String {
    format!("{name}: Rust's types cannot express it ({reason}), and the case has no \"rust\" skip key")
}

fn as_u32(v: &Json) -> Option<u32> {
    v.number().filter(|n| *n >= 0.0 && *n <= f64::from(u32::MAX) && n.fract() == 0.0).map(|n| n as u32)
}

fn as_u16(v: &Json) -> Option<u16> {
    as_u32(v).and_then(|n| u16::try_from(n).ok())
}

fn hex(text: &str) -> Vec<u8> {
    (0..text.len() / 2).map(|i| u8::from_str_radix(&text[2 * i..2 * i + 2], 16).unwrap()).collect()
}

fn run_items(spec: &Json, device: &mut Device) -> Outcome {
    let listed = spec.get("items").map(Json::list).unwrap_or(&[]);
    let total = spec.get("repeat").and_then(as_u32).map(|n| n as usize).unwrap_or(listed.len());
    let write = spec.get("call").map(Json::text) == Some("write");
    let mut ids_lengths = Vec::new();
    for item in listed {
        let fields = item.list();
        match (as_u32(&fields[0]), as_u16(&fields[1])) {
            (Some(id), Some(length)) => ids_lengths.push((id, length, fields.get(2).cloned().unwrap_or(Json::Null))),
            _ => return Outcome::Unexpressible("an id is a u32 and a length a u16".into()),
        }
    }
    if write {
        // The bytes of long values first, so that the items can borrow them.
        let mut bytes: Vec<Vec<u8>> = Vec::new();
        for (_, length, value) in &ids_lengths {
            if *length <= 4 {
                if as_u32(value).is_none() {
                    return Outcome::Unexpressible("a number is a u32".into());
                }
                bytes.push(Vec::new());
                continue;
            }
            let data = match value {
                Json::Object(_) => vec![0u8; value.get("zeros").and_then(as_u32).unwrap() as usize],
                Json::Text(t) => hex(t),
                _ => return Outcome::Unexpressible("a WriteItem of bytes always has its bytes (a slice)".into()),
            };
            if data.len() != usize::from(*length) {
                return Outcome::Unexpressible("a WriteItem's length is its slice's".into());
            }
            bytes.push(data);
        }
        let items: Vec<WriteItem> = (0..total)
            .map(|i| {
                let k = i % ids_lengths.len().max(1);
                let (id, length, value) = &ids_lengths[k];
                if *length <= 4 {
                    WriteItem::number(*id, *length, as_u32(value).unwrap())
                } else {
                    WriteItem::bytes(*id, &bytes[k])
                }
            })
            .collect();
        Outcome::Ran(device.write(&items, true))
    } else {
        let mut buffers: Vec<Vec<u8>> =
            (0..total).map(|i| vec![0u8; usize::from(ids_lengths[i % ids_lengths.len()].1).max(5)]).collect();
        let mut items: Vec<Item> = buffers
            .iter_mut()
            .enumerate()
            .map(|(i, buffer)| {
                let (id, length, _) = &ids_lengths[i % ids_lengths.len()];
                if *length <= 4 {
                    Item::number(*id, *length)
                } else {
                    Item::bytes(*id, buffer)
                }
            })
            .collect();
        Outcome::Ran(device.read(&mut items))
    }
}

/// Runs the case at `index` of the cases file, which build.rs found named
/// `name`, and panics with what went wrong.
fn run_case(index: usize, name: &str) {
    let path = env!("OLVADI_CONTRACT_CASES_FILE");
    let text = std::fs::read_to_string(path).unwrap_or_else(|e| panic!("{path}: {e}"));
    let file = Parser::parse(&text);
    let timeout_ms = file.get("device_timeout_ms").and_then(as_u32).unwrap_or(200);
    let spec = &file.get("cases").map(Json::list).unwrap_or(&[])[index];
    assert_eq!(spec.get("name").map(Json::text), Some(name), "{path} changed since the tests were built");
    let call = spec.get("call").map(Json::text).unwrap_or("");
    let expect = spec.get("expect").map(Json::text).unwrap_or("");
    let timeout = Duration::from_millis(u64::from(timeout_ms));
    let (peer, outcome) = if call == "open" {
        let address = spec.get("address").map(|a| a.text().to_string()).unwrap_or_else(|| "127.0.0.2".into());
        let port = spec.get("port").map(as_u16);
        let ms = spec.get("timeout_ms").map(as_u32);
        if port == Some(None) || ms == Some(None) {
            panic!("{}", unexpressible(name, "a port is a u16 and a timeout fits a Duration of u32 ms"));
        }
        let timeout = ms.flatten().map(|ms| Duration::from_millis(u64::from(ms))).unwrap_or(timeout);
        let (peer, opened) = silent_device(|own| Device::open(&address, port.flatten().unwrap_or(own), timeout));
        (peer, Outcome::Ran(opened.map(drop)))
    } else {
        let (peer, opened) = silent_device(|own| Device::open("127.0.0.2", own, timeout));
        let mut device = opened.expect("open to the silent device");
        let outcome = if call == "timestamp" {
            Outcome::Ran(device.timestamp().map(drop))
        } else {
            run_items(spec, &mut device)
        };
        (peer, outcome)
    };
    let result = match outcome {
        Outcome::Unexpressible(reason) => panic!("{}", unexpressible(name, &reason)),
        Outcome::Ran(result) => result,
    };
    let sent = datagrams(&peer);
    let good = match expect {
        "argument" => matches!(&result, Err(e) if e.code() == 1 && e.kind() == ErrorKind::Argument) && sent == 0,
        "timeout" => matches!(&result, Err(e) if e.code() == 16 && e.kind() == ErrorKind::Timeout) && sent >= 1,
        "ok" => result.is_ok(),
        other => panic!("{name}: unknown expect {other:?}"),
    };
    assert!(good, "{name}: expected {expect}, got {result:?}, {sent} datagrams sent");
}
