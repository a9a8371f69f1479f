//! Just enough JSON for the cases file (no crate is at hand), for build.rs
//! and the tests alike.
#![allow(dead_code)]

use std::collections::BTreeMap;

/// A JSON value.
#[derive(Debug, Clone, PartialEq)]
pub enum Json {
    Null,
    Bool(bool),
    Number(f64),
    Text(String),
    List(Vec<Json>),
    Object(BTreeMap<String, Json>),
}

impl Json {
    pub fn get(&self, key: &str) -> Option<&Json> {
        match self {
            Json::Object(map) => map.get(key),
            _ => None,
        }
    }
    pub fn text(&self) -> &str {
        match self {
            Json::Text(s) => s,
            _ => "",
        }
    }
    pub fn number(&self) -> Option<f64> {
        match self {
            Json::Number(n) => Some(*n),
            _ => None,
        }
    }
    pub fn list(&self) -> &[Json] {
        match self {
            Json::List(v) => v,
            _ => &[],
        }
    }
}

/// A reader of one JSON text.
pub struct Parser<'a> {
    s: &'a [u8],
    at: usize,
}

impl<'a> Parser<'a> {
    /// The value that `text` holds.
    pub fn parse(text: &'a str) -> Json {
        Parser { s: text.as_bytes(), at: 0 }.value()
    }

    fn skip_space(&mut self) {
        while self.at < self.s.len() && self.s[self.at].is_ascii_whitespace() {
            self.at += 1;
        }
    }
    fn expect(&mut self, c: u8) {
        self.skip_space();
        assert_eq!(self.s.get(self.at), Some(&c), "JSON: expected {:?} at byte {}", c as char, self.at);
        self.at += 1;
    }
    fn value(&mut self) -> Json {
        self.skip_space();
        match self.s[self.at] {
            b'{' => {
                self.at += 1;
                let mut map = BTreeMap::new();
                self.skip_space();
                if self.s[self.at] == b'}' {
                    self.at += 1;
                    return Json::Object(map);
                }
                loop {
                    self.skip_space();
                    let key = self.string();
                    self.expect(b':');
                    map.insert(key, self.value());
                    self.skip_space();
                    self.at += 1;
                    if self.s[self.at - 1] == b'}' {
                        return Json::Object(map);
                    }
                }
            }
            b'[' => {
                self.at += 1;
                let mut list = Vec::new();
                self.skip_space();
                if self.s[self.at] == b']' {
                    self.at += 1;
                    return Json::List(list);
                }
                loop {
                    list.push(self.value());
                    self.skip_space();
                    self.at += 1;
                    if self.s[self.at - 1] == b']' {
                        return Json::List(list);
                    }
                }
            }
            b'"' => Json::Text(self.string()),
            b'n' => self.word("null", Json::Null),
            b't' => self.word("true", Json::Bool(true)),
            b'f' => self.word("false", Json::Bool(false)),
            _ => {
                let start = self.at;
                while self.at < self.s.len() && b"+-0123456789.eE".contains(&self.s[self.at]) {
                    self.at += 1;
                }
                let text = std::str::from_utf8(&self.s[start..self.at]).unwrap();
                Json::Number(text.parse().unwrap_or_else(|_| panic!("JSON: bad number {text:?}")))
            }
        }
    }
    fn word(&mut self, word: &str, value: Json) -> Json {
        assert!(self.s[self.at..].starts_with(word.as_bytes()), "JSON: bad word at {}", self.at);
        self.at += word.len();
        value
    }
    fn string(&mut self) -> String {
        self.expect(b'"');
        let mut out = String::new();
        loop {
            let c = self.s[self.at];
            self.at += 1;
            match c {
                b'"' => return out,
                b'\\' => {
                    let e = self.s[self.at];
                    self.at += 1;
                    match e {
                        b'n' => out.push('\n'),
                        b't' => out.push('\t'),
                        b'u' => {
                            let hex = std::str::from_utf8(&self.s[self.at..self.at + 4]).unwrap();
                            self.at += 4;
                            out.push(char::from_u32(u32::from_str_radix(hex, 16).unwrap()).unwrap());
                        }
                        other => out.push(other as char),
                    }
                }
                _ => {
                    // Multi-byte UTF-8 passes through byte by byte.
                    let start = self.at - 1;
                    let mut end = self.at;
                    while end < self.s.len() && (self.s[end] & 0xC0) == 0x80 {
                        end += 1;
                    }
                    out.push_str(std::str::from_utf8(&self.s[start..end]).unwrap());
                    self.at = end;
                }
            }
        }
    }
}
