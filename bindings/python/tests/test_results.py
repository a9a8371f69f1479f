"""The package's table of result codes against the header, and the exceptions."""
import pickle
import re

import pytest

import olvadi
from olvadi._results import RESULTS, error_for
from conftest import HEADER


def test_table_is_the_headers_list():
    header = HEADER.read_text()
    listed = re.findall(r'X\((OLVADI_\w+),\s*(\d+),\s*"([^"]*)"\)', header)
    assert len(listed) == 17
    assert [(name, int(code), text) for name, code, text in listed] == list(RESULTS)


def test_result_text():
    assert olvadi.result_text(16) == "no reply from the device within the timeout"
    assert olvadi.result_text(0) == "success"
    for unknown in (5, 18, -1, 1000):
        assert olvadi.result_text(unknown) == "unknown result code"


@pytest.mark.parametrize("code, cls, builtin", [
    (1, olvadi.InvalidArgument, ValueError),
    (16, olvadi.Timeout, TimeoutError),
    (17, olvadi.Timeout, TimeoutError),
    (2, olvadi.Error, None),
    (8, olvadi.Error, None),
    (11, olvadi.Error, None),
    (15, olvadi.Error, None),
])
def test_error_class_by_code(code, cls, builtin):
    error = error_for(code, "read of 3 items from 127.0.0.2:5020")
    assert type(error) is cls and isinstance(error, olvadi.Error)
    if builtin is not None:
        assert isinstance(error, builtin)
    else:
        assert not isinstance(error, (ValueError, TimeoutError))
    assert error.code == code and error.text == olvadi.result_text(code)
    assert str(error) == f"{error.text} ({code}): read of 3 items from 127.0.0.2:5020"
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is cls and again.code == code and str(again) == str(error)


def test_timeout_is_not_an_errno():
    error = error_for(16)
    assert str(error) == "no reply from the device within the timeout (16)"
    assert error.errno is None
