//! Device::read of 3 small items beside olvadi_values_get called directly
//! (olvadi-sys, a plain loop: the code a C caller runs), on the same handle
//! and the same olvadi-sim process (OLVADI_SIM), in short blocks taking
//! turns, each round in the other order; a second direct arm measured the
//! same way is the control. Medians and p90 per exchange; the ratio of the
//! medians, and the median of the rounds' own ratios.
//!
//!   cargo bench --bench read_ratio -- [--exchanges N] [--block B]

use std::time::{Duration, Instant};

use olvadi::doc_support::Simulator;
use olvadi::{Device, ErrorKind, Item};
use olvadi_sys as sys;

const LIMIT: f64 = 1.02;
const EXPECTED: [u32; 3] = [1234, 123456, 42];

fn percentile(values: &mut [f64], q: f64) -> f64 {
    values.sort_by(|a, b| a.partial_cmp(b).unwrap());
    values[(q * (values.len() - 1) as f64) as usize]
}

fn main() {
    let mut exchanges = 20000usize;
    let mut block = 10usize;
    let args: Vec<String> = std::env::args().collect();
    let mut i = 1;
    while i < args.len() {
        match args[i].as_str() {
            "--exchanges" => exchanges = args[i + 1].parse().unwrap(),
            "--block" => block = args[i + 1].parse().unwrap(),
            "--bench" => {
                i += 1;
                continue;
            }
            other => panic!("read_ratio: unknown argument {other}"),
        }
        i += 2;
    }
    let (_sim, mut device) = loop {
        let sim = Simulator::start();
        match Device::open(sim.address(), sim.port(), Duration::from_secs(1)) {
            Ok(device) => break (sim, device),
            Err(e) if e.kind() == ErrorKind::Bind => continue,
            Err(e) => panic!("read_ratio: {e}"),
        }
    };
    let handle = device.as_raw();
    let zero = sys::olvadi_value_payload { value: 0 };
    let mut records =
        [(0x10, 2), (0x11, 4), (0x12, 1)].map(|(id, length)| sys::olvadi_value { id, length, payload: zero });
    let mut items = [Item::number(0x10, 2), Item::number(0x11, 4), Item::number(0x12, 1)];

    let c_block = |records: &mut [sys::olvadi_value; 3]| -> f64 {
        let start = Instant::now();
        for _ in 0..block {
            // SAFETY: the device's live handle and three number records.
            let code = unsafe { sys::olvadi_values_get(handle, records.as_mut_ptr(), 3) };
            assert_eq!(code, 0, "olvadi_values_get: {}", olvadi::result_text(code));
        }
        start.elapsed().as_nanos() as f64 / block as f64
    };
    let rust_block = |device: &mut Device, items: &mut [Item; 3]| -> f64 {
        let start = Instant::now();
        for _ in 0..block {
            device.read(items).unwrap();
        }
        start.elapsed().as_nanos() as f64 / block as f64
    };
    let rounds = (exchanges / block).max(1);
    for _ in 0..(rounds / 20).max(1) {
        c_block(&mut records);
        rust_block(&mut device, &mut items);
    }
    let (mut c, mut rust, mut control) = (Vec::new(), Vec::new(), Vec::new());
    for r in 0..rounds {
        if r % 2 == 0 {
            c.push(c_block(&mut records));
            rust.push(rust_block(&mut device, &mut items));
            control.push(c_block(&mut records));
        } else {
            control.push(c_block(&mut records));
            rust.push(rust_block(&mut device, &mut items));
            c.push(c_block(&mut records));
        }
    }
    assert_eq!(items.iter().map(Item::value).collect::<Vec<_>>(), EXPECTED);
    // SAFETY: number records hold the value member.
    assert_eq!(records.map(|r| unsafe { r.payload.value }), EXPECTED);
    // Each round's Rust block against the mean of the two direct blocks
    // around it: arms close in time see the same state of the machine, which
    // holds where the exchange's time has two modes (across cores) and the
    // arms' medians fall into different ones.
    let mut paired: Vec<f64> = (0..rust.len()).map(|r| rust[r] / ((c[r] + control[r]) / 2.0)).collect();
    let mut paired_control: Vec<f64> = (0..rust.len()).map(|r| control[r] / c[r]).collect();
    let paired_ratio = percentile(&mut paired, 0.5);
    let paired_spread = percentile(&mut paired_control, 0.5);
    let c50 = percentile(&mut c, 0.5) / 1000.0;
    let r50 = percentile(&mut rust, 0.5) / 1000.0;
    let k50 = percentile(&mut control, 0.5) / 1000.0;
    let c90 = percentile(&mut c, 0.9) / 1000.0;
    let r90 = percentile(&mut rust, 0.9) / 1000.0;
    let ratio = r50 / c50;
    println!("Device::read beside olvadi_values_get called directly: 3 small items, the same handle and olvadi-sim");
    println!("({} exchanges of each, blocks of {block} in alternating order; per exchange; the control is a second direct arm)", rounds * block);
    println!(
        "{:<10} {:>9} {:>11} {:>9} {:>11} {:>7} {:>8}",
        "case", "C p50 us", "Rust p50 us", "C p90 us", "Rust p90 us", "ratio", "control"
    );
    println!(
        "{:<10} {:>9.2} {:>11.2} {:>9.2} {:>11.2} {:>7.3} {:>8.3}",
        "3_small",
        c50,
        r50,
        c90,
        r90,
        ratio,
        k50 / c50
    );
    println!(
        "rust/C ratio {ratio:.3} (at most {LIMIT}: {}); difference {:.0} ns per read",
        if ratio <= LIMIT { "yes" } else { "NO" },
        1000.0 * (r50 - c50)
    );
    println!(
        "rust/C paired ratio {paired_ratio:.3} (at most {LIMIT}: {}), the median of each round's Rust block over its two direct blocks; control {paired_spread:.3}",
        if paired_ratio <= LIMIT { "yes" } else { "NO" }
    );
}
