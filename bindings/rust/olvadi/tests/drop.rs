//! Dropping a Device destroys its handle: its socket is closed. A program of
//! its own, so that no other test opens or closes descriptors meanwhile.

use std::time::Duration;

use olvadi::doc_support::Simulator;
use olvadi::{Device, ErrorKind};

fn descriptors() -> usize {
    std::fs::read_dir("/proc/self/fd").map(|d| d.count()).unwrap_or(0)
}

#[test]
fn drop_closes_the_socket_of_the_handle() {
    if descriptors() == 0 {
        eprintln!("no /proc/self/fd: skipped");
        return;
    }
    let sim = Simulator::start();
    let before = descriptors();
    let mut device = Device::open(sim.address(), sim.port(), Duration::from_secs(2)).unwrap();
    device.timestamp().unwrap();
    // On Linux a handle holds its socket and its claim on the device.
    assert_eq!(descriptors(), before + 2, "the handle's socket and claim");
    // A second handle to the same device is refused.
    let second = Device::open(sim.address(), sim.port(), Duration::from_millis(100));
    assert_eq!(second.map(drop).unwrap_err().kind(), ErrorKind::Bind);
    assert_eq!(descriptors(), before + 2, "a failed open keeps no socket");
    drop(device);
    assert_eq!(descriptors(), before, "after the drop");
}
