using System;
using System.Collections.Generic;
using System.IO;
using System.Text.RegularExpressions;
using NUnit.Framework;

namespace Olvadi.Tests
{
    [TestFixture]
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

        [Test]
        public void TheTextsAreTheHeaders()
        {
            Dictionary<int, string> header = HeaderResults();
            Assert.That(header.Count, Is.GreaterThanOrEqualTo(17), "the header's list was not found");
            for (int code = -5; code <= 40; ++code)
            {
                string expected;
                if (!header.TryGetValue(code, out expected))
                    expected = "unknown result code";
                Assert.AreEqual(expected, Library.ResultText(code), "code " + code);
            }
            Assert.AreEqual("unknown result code", Library.ResultText(int.MinValue));
            Assert.AreEqual("unknown result code", Library.ResultText(int.MaxValue));
        }

        [Test]
        public void ExceptionsCarryTheCodeAndTheSentence()
        {
            foreach (int code in HeaderResults().Keys)
            {
                if (code == 0)
                    continue;
                var e = new OlvadiException(code);
                Assert.AreEqual(code, e.Code);
                Assert.AreEqual(Library.ResultText(code) + " (" + code + ")", e.Message);
                Assert.AreEqual(code == 16 || code == 17, e.IsTimeout, "code " + code);
            }
            Assert.AreEqual("no reply from the device within the timeout (16)", new OlvadiException(16).Message);
            Assert.AreEqual("unknown result code (99)", new OlvadiException(99).Message);
        }

        [Test]
        public void VersionIs21()
        {
            Assert.AreEqual(new Version(2, 1), Library.Version);
        }
    }
}
