//! The declarations against the header they copy: the one in the checkout
//! (include/olvadi.h), or the copy packed into the crate.

use std::mem::{align_of, size_of};
use std::path::PathBuf;

fn header() -> String {
    let here = PathBuf::from(env!("CARGO_MANIFEST_DIR"));
    for place in ["bundled/olvadi/include/olvadi.h", "../../../include/olvadi.h"] {
        if let Ok(text) = std::fs::read_to_string(here.join(place)) {
            return text;
        }
    }
    panic!("no olvadi.h beside the crate (bundled/olvadi/include) or in the checkout (include)");
}

/// The value of `#define NAME 0x...u` or `#define NAME 123u`, if the header has it.
fn macro_value(text: &str, name: &str) -> Option<u32> {
    text.lines().find_map(|line| {
        let rest = line.strip_prefix("#define ")?.strip_prefix(name)?;
        let word = rest.split_whitespace().next()?.trim_end_matches(['u', 'U']);
        match word.strip_prefix("0x") {
            Some(hex) => u32::from_str_radix(hex, 16).ok(),
            None => word.parse().ok(),
        }
    })
}

#[test]
fn limits_and_version_are_the_headers() {
    let text = header();
    assert_eq!(macro_value(&text, "OLVADI_VERSION"), Some(olvadi_sys::OLVADI_VERSION));
    // The values the bindings' contract fixed, for a header that does not
    // have the macros yet.
    for (name, ours, agreed) in [
        ("OLVADI_TIMEOUT_MS_MAX", olvadi_sys::OLVADI_TIMEOUT_MS_MAX, 4_294_967),
        ("OLVADI_ITEMS_MAX", olvadi_sys::OLVADI_ITEMS_MAX, 65_535),
    ] {
        match macro_value(&text, name) {
            Some(value) => assert_eq!(value, ours, "{name}"),
            None => {
                eprintln!("note: olvadi.h has no {name} yet; compared with the agreed {agreed}");
                assert_eq!(ours, agreed, "{name}");
            }
        }
    }
}

#[test]
fn result_codes_and_texts_are_the_headers() {
    let text = header();
    // X(OLVADI_ERR_ARGUMENT, 1, "invalid argument") \
    let mut listed = Vec::new();
    for line in text.lines() {
        let line = line.trim();
        let inner = match line.strip_prefix("X(") {
            Some(inner) => inner,
            None => continue,
        };
        let inner = inner.trim_end_matches('\\').trim().trim_end_matches(')');
        let mut parts = inner.splitn(3, ',');
        let name = parts.next().unwrap().trim().to_string();
        let code: i32 = parts.next().unwrap().trim().parse().unwrap();
        let sentence = parts.next().unwrap().trim().trim_matches('"').to_string();
        listed.push((name, code, sentence));
    }
    assert_eq!(listed.len(), olvadi_sys::OLVADI_RESULTS.len(), "{listed:?}");
    for ((_, code, sentence), (our_code, our_sentence)) in listed.iter().zip(olvadi_sys::OLVADI_RESULTS) {
        assert_eq!((*code, sentence.as_str()), (our_code, our_sentence));
        assert_eq!(olvadi_sys::olvadi_result_text(*code), sentence);
    }
    assert!(text.contains("return \"unknown result code\";"));
    for code in [-1, 5, 18, i32::MAX, i32::MIN] {
        assert_eq!(olvadi_sys::olvadi_result_text(code), "unknown result code");
    }
}

#[test]
fn value_record_has_the_c_layout() {
    // uint32_t id; uint16_t length; union { uint32_t value; void *data; }
    let pointer = size_of::<*mut u8>();
    assert_eq!(align_of::<olvadi_sys::olvadi_value>(), pointer.max(4));
    assert_eq!(size_of::<olvadi_sys::olvadi_value>(), if pointer == 8 { 16 } else { 12 });
    let v = olvadi_sys::olvadi_value { id: 0, length: 0, payload: olvadi_sys::olvadi_value_payload { value: 0 } };
    let base = &v as *const _ as usize;
    assert_eq!(&v.length as *const _ as usize - base, 4);
    assert_eq!(&v.payload as *const _ as usize - base, 8);
}

#[test]
fn the_six_functions_are_the_headers() {
    let text = header();
    for name in [
        "olvadi_create(olvadi_handle **out, const char *target, uint16_t port, uint32_t timeout_ms)",
        "olvadi_destroy(olvadi_handle *handle)",
        "olvadi_version_get(uint32_t *out)",
        "olvadi_timestamp_get(olvadi_handle *handle, uint32_t *first, uint32_t *second)",
        "olvadi_values_get(olvadi_handle *handle, olvadi_value *items, uint16_t count)",
        "olvadi_values_set(olvadi_handle *handle, const olvadi_value *items, uint16_t count,",
    ] {
        assert!(text.contains(&format!("OLVADI_API int32_t {name}")), "the header changed: {name}");
    }
    assert_eq!(text.matches("OLVADI_API int32_t ").count(), 6, "the header has another function");
    let mut version = 0;
    assert_eq!(unsafe { olvadi_sys::olvadi_version_get(&mut version) }, 0);
    assert_eq!(version, olvadi_sys::OLVADI_VERSION);
}
