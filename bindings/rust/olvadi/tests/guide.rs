//! The Rust column of doc/bindings.md's table of operations names this
//! crate's own items, and `Device::open` with its own parameters (a guide
//! that said `timeout_ms` misled users about the `Duration`). Skipped,
//! saying so, outside the checkout (as in the packed crate).

use std::path::PathBuf;

/// The names after `prefix` in `text`: `olvadi::` in `olvadi::version()`.
fn names_after<'a>(text: &'a str, prefix: &str) -> Vec<&'a str> {
    text.match_indices(prefix)
        .map(|(at, _)| {
            let rest = &text[at + prefix.len()..];
            let end = rest.find(|c: char| !(c.is_ascii_alphanumeric() || c == '_')).unwrap_or(rest.len());
            &rest[..end]
        })
        .filter(|name| !name.is_empty())
        .collect()
}

/// The parameter names of `pub fn NAME(` in `source`.
fn parameters(source: &str, name: &str) -> Option<Vec<String>> {
    let at = source.find(&format!("pub fn {name}("))? + name.len() + 8;
    let list = &source[at..at + source[at..].find(')')?];
    Some(
        list.split(',')
            .filter_map(|p| p.split(':').next())
            .map(|p| p.trim().to_string())
            .filter(|p| !p.is_empty())
            .collect(),
    )
}

#[test]
fn the_contract_guide_names_the_crates_own() {
    let root = PathBuf::from(env!("CARGO_MANIFEST_DIR"));
    let guide = match std::fs::read_to_string(root.join("../../../doc/bindings.md")) {
        Ok(text) => text,
        Err(_) => {
            eprintln!("no doc/bindings.md beside the crate: skipped");
            return;
        }
    };
    let mut sources = String::new();
    for entry in std::fs::read_dir(root.join("src")).unwrap() {
        sources.push_str(&std::fs::read_to_string(entry.unwrap().path()).unwrap());
    }
    let public = |name: &str| {
        ["pub fn ", "pub const ", "pub struct ", "pub enum ", "pub type "]
            .iter()
            .any(|kind| sources.contains(&format!("{kind}{name}")))
    };
    let start = guide.find("## The operations").expect("doc/bindings.md has no section \"The operations\"");
    let section = &guide[start..];
    let section = &section[..section[3..].find("\n## ").map_or(section.len(), |end| end + 3)];
    let mut rows = 0;
    for line in section.lines().filter(|l| l.starts_with("| ")) {
        let cells: Vec<&str> = line.trim_matches(|c| c == '|' || c == ' ').split(" | ").collect();
        if cells.len() < 8 {
            continue;
        }
        rows += 1;
        let rust = cells[cells.len() - 2];
        for name in names_after(rust, "olvadi::") {
            assert!(
                public(name),
                "row {:?}: the guide names olvadi::{name}, which the crate does not have",
                cells[0]
            );
        }
        if cells[0] == "open" {
            let given = rust.split("Device::open(").nth(1).and_then(|r| r.split(')').next()).unwrap_or("");
            let own = parameters(&sources, "open").unwrap().join(", ");
            assert_eq!(given, own, "the guide's open, and the crate's");
        }
    }
    assert!(rows >= 8, "{rows} rows in the table of operations");
}
