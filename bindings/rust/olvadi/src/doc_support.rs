//! A simulator for the documentation's examples and the tests: not part of
//! the API. `OLVADI_SIM` names the olvadi-sim program.
#![allow(missing_docs)]

use std::io::{BufRead, BufReader, Write};
use std::process::{Child, Command, Stdio};
use std::sync::atomic::{AtomicUsize, Ordering};

/// The values the examples read (those of tools/sim/sample-values.txt).
pub const SAMPLE_VALUES: &str = "0x10 0x2 04d2\n0x11 0x4 0001e240\n0x12 0x1 2a\n0x20 0x8 0123456789abcdef\n\
                                 0x30 0x10 6f6c766164692d73696d2076616c7565\n";

/// olvadi-sim serving on 127.0.0.2 and a port of the system's choosing,
/// until dropped.
pub struct Simulator {
    child: Child,
    address: String,
    port: u16,
}

impl Simulator {
    /// Starts one with the sample values and extra command-line arguments,
    /// on a port that a device can be opened to: the library binds the same
    /// port number on the local side, which another program may hold (15);
    /// then the simulator is started again on another port.
    pub fn start_with(args: &[&str]) -> Simulator {
        for _ in 0..20 {
            let sim = Simulator::spawn(args);
            match crate::Device::open(&sim.address, sim.port, std::time::Duration::from_millis(1)) {
                Err(e) if e.kind() == crate::ErrorKind::Bind => continue,
                _ => return sim,
            }
        }
        panic!("no port free for olvadi-sim and a device on both sides");
    }

    fn spawn(args: &[&str]) -> Simulator {
        Simulator::spawn_at("127.0.0.2", 0, args).expect("olvadi-sim did not start listening")
    }

    /// Starts one with the sample values on `address` and `port` (0: a port
    /// of the system's choosing), or none when it cannot listen there.
    pub fn spawn_at(address: &str, port: u16, args: &[&str]) -> Option<Simulator> {
        let program = std::env::var("OLVADI_SIM").expect("OLVADI_SIM: the path of olvadi-sim");
        // A file of its own: simulators start from several test threads at once.
        static STARTED: AtomicUsize = AtomicUsize::new(0);
        let n = STARTED.fetch_add(1, Ordering::Relaxed);
        let values = std::env::temp_dir().join(format!("olvadi-rust-values-{}-{n}.txt", std::process::id()));
        std::fs::File::create(&values).and_then(|mut f| f.write_all(SAMPLE_VALUES.as_bytes())).unwrap();
        let mut child = Command::new(program)
            .args(["--address", address, "--port", &port.to_string(), "--values"])
            .arg(&values)
            .args(args)
            .stdout(Stdio::piped())
            .stderr(Stdio::null())
            .spawn()
            .expect("olvadi-sim could not be started");
        let mut line = String::new();
        BufReader::new(child.stdout.take().unwrap()).read_line(&mut line).unwrap();
        // Read by now (the simulator reads its values before it listens).
        let _ = std::fs::remove_file(&values);
        if line.is_empty() {
            // It could not listen there, and has ended.
            let _ = child.wait();
            return None;
        }
        let (address, port) = line
            .trim()
            .strip_prefix("listening on ")
            .and_then(|rest| rest.rsplit_once(':'))
            .unwrap_or_else(|| panic!("olvadi-sim said {line:?}"));
        Some(Simulator { address: address.to_string(), port: port.parse().unwrap(), child })
    }

    /// Starts one with the sample values.
    pub fn start() -> Simulator {
        Simulator::start_with(&[])
    }

    pub fn address(&self) -> &str {
        &self.address
    }

    pub fn port(&self) -> u16 {
        self.port
    }
}

impl Drop for Simulator {
    fn drop(&mut self) {
        let _ = self.child.kill();
        let _ = self.child.wait();
    }
}
