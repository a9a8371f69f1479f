//! Finds libolvadi, or builds it from the packed sources.
//!
//! - feature `bundled`: CMake builds a static library from the sources in
//!   bundled/olvadi (packed into the crate), or from the checkout when the
//!   crate is used inside it; libstdc++ is linked beside it.
//! - `OLVADI_LIB_DIR` set: the shared library in that directory
//!   (and `OLVADI_INCLUDE_DIR` for dependents, if set).
//! - otherwise `pkg-config --libs olvadi` (the program, or `$PKG_CONFIG`).
//!
//! Dependents read the header's directory as `DEP_OLVADI_INCLUDE`.
use std::env;
use std::path::{Path, PathBuf};
use std::process::Command;

fn main() {
    println!("cargo:rerun-if-changed=build.rs");
    for var in ["OLVADI_LIB_DIR", "OLVADI_INCLUDE_DIR", "PKG_CONFIG", "PKG_CONFIG_PATH", "CMAKE"] {
        println!("cargo:rerun-if-env-changed={var}");
    }
    if env::var_os("CARGO_FEATURE_BUNDLED").is_some() {
        bundled();
    } else if let Some(dir) = env::var_os("OLVADI_LIB_DIR") {
        println!("cargo:rustc-link-search=native={}", PathBuf::from(dir).display());
        println!("cargo:rustc-link-lib=dylib=olvadi");
        if let Some(include) = env::var_os("OLVADI_INCLUDE_DIR") {
            println!("cargo:include={}", PathBuf::from(include).display());
        }
    } else {
        pkg_config();
    }
}

fn fail(message: String) -> ! {
    eprintln!("olvadi-sys: {message}");
    std::process::exit(1);
}

fn run(command: &mut Command) -> String {
    let shown = format!("{command:?}");
    match command.output() {
        Ok(out) if out.status.success() => String::from_utf8_lossy(&out.stdout).into_owned(),
        Ok(out) => fail(format!("{shown} failed ({}):\n{}", out.status, String::from_utf8_lossy(&out.stderr))),
        Err(error) => fail(format!("{shown} could not be started: {error}")),
    }
}

fn pkg_config() {
    let program = env::var("PKG_CONFIG").unwrap_or_else(|_| "pkg-config".to_string());
    let libs = match Command::new(&program).args(["--libs", "olvadi"]).output() {
        Ok(out) if out.status.success() => String::from_utf8_lossy(&out.stdout).into_owned(),
        Ok(out) => fail(format!(
            "`{program} --libs olvadi` failed: {}\
             install libolvadi (its olvadi.pc), set PKG_CONFIG_PATH to the directory holding olvadi.pc, \
             set OLVADI_LIB_DIR to the directory holding libolvadi.so, or enable the `bundled` feature",
            String::from_utf8_lossy(&out.stderr)
        )),
        Err(error) => fail(format!(
            "`{program}` could not be started ({error}): install pkg-config (Debian: pkgconf), \
             set OLVADI_LIB_DIR, or enable the `bundled` feature"
        )),
    };
    for word in libs.split_whitespace() {
        if let Some(dir) = word.strip_prefix("-L") {
            println!("cargo:rustc-link-search=native={dir}");
        } else if let Some(name) = word.strip_prefix("-l") {
            println!("cargo:rustc-link-lib=dylib={name}");
        }
    }
    let cflags = run(Command::new(&program).args(["--cflags-only-I", "olvadi"]));
    if let Some(dir) = cflags.split_whitespace().find_map(|w| w.strip_prefix("-I")) {
        println!("cargo:include={dir}");
    }
}

fn bundled() {
    let here = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").unwrap());
    let packed = here.join("bundled/olvadi");
    let source = if packed.join("include/olvadi.h").is_file() {
        packed
    } else {
        // Inside the checkout: bindings/rust/olvadi-sys is three levels down.
        here.join("../../..")
    };
    let source = source.canonicalize().unwrap_or(source);
    if !source.join("include/olvadi.h").is_file() {
        fail(format!("the bundled feature found no library sources in {}", source.display()));
    }
    println!("cargo:rerun-if-changed={}", source.join("src").display());
    println!("cargo:rerun-if-changed={}", source.join("include").display());
    let out = PathBuf::from(env::var_os("OUT_DIR").unwrap());
    let build = out.join("build");
    let cmake = env::var("CMAKE").unwrap_or_else(|_| "cmake".to_string());
    let profile = if env::var("PROFILE").as_deref() == Ok("debug") { "Debug" } else { "Release" };
    run(Command::new(&cmake)
        .arg("-S")
        .arg(here.join("bundled"))
        .arg("-B")
        .arg(&build)
        .arg(format!("-DOLVADI_SOURCE_DIR={}", source.display()))
        .arg(format!("-DCMAKE_BUILD_TYPE={profile}")));
    let jobs = env::var("NUM_JOBS").unwrap_or_else(|_| "2".to_string());
    run(Command::new(&cmake).arg("--build").arg(&build).args(["--parallel", &jobs]));
    let library = find_library(&build);
    println!("cargo:rustc-link-search=native={}", library.display());
    println!("cargo:rustc-link-lib=static=olvadi");
    // The library is C++ (no exceptions, no RTTI): its runtime comes along.
    let target = env::var("TARGET").unwrap_or_default();
    if target.contains("apple") || target.contains("freebsd") {
        println!("cargo:rustc-link-lib=dylib=c++");
    } else if target.contains("windows") {
        println!("cargo:rustc-link-lib=dylib=ws2_32");
        println!("cargo:rustc-link-lib=dylib=bcrypt");
        if target.contains("gnu") {
            println!("cargo:rustc-link-lib=dylib=stdc++");
        }
    } else {
        println!("cargo:rustc-link-lib=dylib=stdc++");
    }
    println!("cargo:include={}", source.join("include").display());
    println!("cargo:root={}", build.display());
}

/// The directory of the static library (Makefile and multi-config generators
/// put it in different places).
fn find_library(build: &Path) -> PathBuf {
    for dir in [build.to_path_buf(), build.join("Release"), build.join("Debug")] {
        if dir.join("libolvadi.a").is_file() || dir.join("olvadi.lib").is_file() {
            return dir;
        }
    }
    fail(format!("CMake built no static olvadi library in {}", build.display()));
}
