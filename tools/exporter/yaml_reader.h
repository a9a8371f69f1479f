// What the exporter's two YAML files (the modules, the web configuration)
// share: faults as "FILE:LINE: why", the checks of a mapping's keys and of a
// single value, and the file read whole.
#pragma once

#include <yaml-cpp/yaml.h>

#include <initializer_list>
#include <string>

namespace exporter {

// yaml-cpp reports faults by exception; each parser catches them in one place
// and turns them into the "FILE:LINE: why" of every other error (yaml_fault).
struct reader {
    std::string file;
    std::string *error;

    bool fail(const YAML::Node &at, const std::string &why);
};

// The line of a node, counted from 1.
int line_of(const YAML::Node &n);

// Every key of a mapping once, and each one of `allowed`; a key of
// `not_offered` is refused as a setting of the format that is not supported.
bool check_keys(reader &r, const YAML::Node &map, const std::string &what,
                std::initializer_list<const char *> allowed, std::initializer_list<const char *> not_offered = {});

bool scalar_text(reader &r, const YAML::Node &n, const std::string &what, std::string *out);

// A parse error of yaml-cpp as "FILE:LINE: why" in *error; false.
bool yaml_fault(const std::string &file, const YAML::Exception &e, std::string *error);

// The whole file; false with "FILE: cannot be read" in *error.
bool read_whole_file(const std::string &file, std::string *text, std::string *error);

} // namespace exporter
