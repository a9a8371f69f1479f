//! Writes one test per case of the cases file (bindings/contract-cases.json,
//! or the file OLVADI_CONTRACT_CASES names) into $OUT_DIR/cases.rs, which
//! tests/contract.rs includes: each calls `run_case` with the case's index
//! and name; a case that the file skips for Rust is `#[ignore]`d with the
//! file's reason.
use std::collections::BTreeSet;
use std::env;
use std::fmt::Write as _;
use std::path::PathBuf;

#[path = "src/json.rs"]
mod json;

use json::{Json, Parser};

/// The case's name as a Rust identifier: "read: an empty list" is
/// read_an_empty_list.
fn identifier(name: &str) -> String {
    let mut out = String::new();
    for c in name.chars() {
        if c.is_ascii_alphanumeric() {
            out.push(c.to_ascii_lowercase());
        } else if !out.ends_with('_') {
            out.push('_');
        }
    }
    let out = out.trim_matches('_').to_string();
    if out.is_empty() || out.starts_with(|c: char| c.is_ascii_digit()) {
        format!("case_{out}")
    } else {
        out
    }
}

fn main() {
    println!("cargo:rerun-if-changed=build.rs");
    println!("cargo:rerun-if-changed=src/json.rs");
    println!("cargo:rerun-if-env-changed=OLVADI_CONTRACT_CASES");
    let path = match env::var_os("OLVADI_CONTRACT_CASES") {
        Some(path) => PathBuf::from(path),
        None => PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").unwrap()).join("../../contract-cases.json"),
    };
    println!("cargo:rerun-if-changed={}", path.display());
    println!("cargo:rustc-env=OLVADI_CONTRACT_CASES_FILE={}", path.display());
    let mut out = String::new();
    match std::fs::read_to_string(&path) {
        Err(error) => {
            let reason = format!("no cases file: {} ({error})", path.display());
            writeln!(out, "#[test]\n#[ignore = {reason:?}]\nfn no_cases_file() {{}}").unwrap();
        }
        Ok(text) => {
            let file = Parser::parse(&text);
            let cases = file.get("cases").map(Json::list).unwrap_or(&[]);
            assert!(!cases.is_empty(), "{}: no cases", path.display());
            let mut names = BTreeSet::new();
            for (index, case) in cases.iter().enumerate() {
                let name = case.get("name").map(Json::text).unwrap_or("");
                let mut ident = identifier(name);
                if !names.insert(ident.clone()) {
                    ident = format!("{ident}_{index}");
                    names.insert(ident.clone());
                }
                out.push_str("#[test]\n");
                if let Some(reason) = case.get("skip").and_then(|s| s.get("rust")) {
                    writeln!(out, "#[ignore = {:?}]", reason.text()).unwrap();
                }
                writeln!(out, "fn {ident}() {{\n    run_case({index}, {name:?});\n}}").unwrap();
            }
        }
    }
    let target = PathBuf::from(env::var_os("OUT_DIR").unwrap()).join("cases.rs");
    std::fs::write(target, out).unwrap();
}
