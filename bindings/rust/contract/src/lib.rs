//! The bindings' shared cases (bindings/contract-cases.json) as tests of the
//! olvadi crate: `build.rs` writes one test per case, named after it, and a
//! case whose `skip` has a `rust` key is an ignored test with that reason.
//! Tests only; never packed.

#[allow(missing_docs)]
pub mod json;
