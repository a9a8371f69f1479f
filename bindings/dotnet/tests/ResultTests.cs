using System;
using System.Collections.Generic;
using System.IO;
using System.Text.RegularExpressions;
using Xunit;

namespace Olvadi.Tests
{
    public class ResultTests
    {
        // Every X(NAME, CODE, "TEXT") line of the header's list of results.
        private static Dictionary<int, string> HeaderResults()
        {
            string header = File.ReadAllText(Path.Combine(Paths.Source, "include", "olvadi.h"));
            var results = new Dictionary<int, string>();
            foreach (Match m in Regex.Matches(header, @"X\((OLVADI_\w+),\s*(\d+),\s*""([^""]*)""\)"))
                results.Add(int.Parse(m.Groups[2].Value), m.Groups[3].Value);
            return results;
        }

        [Fact]
        public void TheTextsAreTheHeaders()
        {
            Dictionary<int, string> header = HeaderResults();
            Assert.True(header.Count >= 17, "the header's list was not found");
            for (int code = -5; code <= 40; ++code)
            {
                string expected;
                if (!header.TryGetValue(code, out expected))
                    expected = "unknown result code";
                Expect.Equal(expected, Library.ResultText(code), "code " + code);
            }
            Assert.Equal("unknown result code", Library.ResultText(int.MinValue));
            Assert.Equal("unknown result code", Library.ResultText(int.MaxValue));
        }

        [Fact]
        public void ExceptionsCarryTheCodeAndTheSentence()
        {
            foreach (int code in HeaderResults().Keys)
            {
                if (code == 0)
                    continue;
                var e = new OlvadiException(code);
                Assert.Equal(code, e.Code);
                Assert.Equal(Library.ResultText(code) + " (" + code + ")", e.Message);
                Expect.Equal(code == 16 || code == 17, e.IsTimeout, "code " + code);
            }
            Assert.Equal("no reply from the device within the timeout (16)", new OlvadiException(16).Message);
            Assert.Equal("unknown result code (99)", new OlvadiException(99).Message);
        }

        [Fact]
        public void VersionIs21()
        {
            Assert.Equal(new Version(2, 1), Library.Version);
        }
    }
}
