using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text.Json;
using System.Text.RegularExpressions;
using Xunit;
using Xunit.Abstractions;
using Xunit.Sdk;

namespace Olvadi.Tests
{
    // bindings/contract-cases.json, the cases every binding runs, against a
    // silent device: the same bad input gives an ArgumentException with
    // nothing sent, and a device that never answers an OlvadiException 16, as
    // in every other binding.
    public class ContractTests
    {
        private static readonly JsonElement File = JsonDocument.Parse(
            System.IO.File.ReadAllText(Path.Combine(Paths.Source, "bindings", "contract-cases.json"))).RootElement;

        private static uint DeviceTimeoutMs
        {
            get { return File.GetProperty("device_timeout_ms").GetUInt32(); }
        }

        private static JsonElement Case(string name)
        {
            return File.GetProperty("cases").EnumerateArray().Single(c => c.GetProperty("name").GetString() == name);
        }

        // Every case's name, with the file's reason for .NET to skip it (its
        // "skip" key "dotnet": an id beyond 32 bits cannot be a uint), or null.
        internal static IEnumerable<(string Name, string Skip)> Cases()
        {
            foreach (JsonElement c in File.GetProperty("cases").EnumerateArray())
            {
                JsonElement skip;
                bool skipped = c.TryGetProperty("skip", out skip) && skip.TryGetProperty("dotnet", out _);
                yield return (c.GetProperty("name").GetString(),
                              skipped ? skip.GetProperty("dotnet").GetString() : null);
            }
        }

        // An item as the case gives it: [id, length] to read; [id, length,
        // value] to write, the value a number, hex digits (the bytes, the
        // length theirs), { "zeros": n }, or null (an item made for reading).
        private static Item ItemOf(JsonElement item, bool write)
        {
            uint id = item[0].GetUInt32();
            ushort length = item[1].GetUInt16();
            if (!write)
                return new Item(id, length);
            JsonElement value = item[2];
            switch (value.ValueKind)
            {
                case JsonValueKind.Number:
                    return new Item(id, length, value.GetUInt32());
                case JsonValueKind.String:
                    return new Item(id, Convert.FromHexString(value.GetString()));
                case JsonValueKind.Object:
                    return new Item(id, new byte[value.GetProperty("zeros").GetInt32()]);
                default:
                    return new Item(id, length);
            }
        }

        private static Item[] ItemsOf(JsonElement spec, bool write)
        {
            Item[] listed = spec.GetProperty("items").EnumerateArray().Select(i => ItemOf(i, write)).ToArray();
            JsonElement repeat;
            if (!spec.TryGetProperty("repeat", out repeat))
                return listed;
            return Enumerable.Range(0, repeat.GetInt32()).Select(i => listed[i % listed.Length]).ToArray();
        }

        private static void Run(JsonElement spec, ScriptedPeer peer)
        {
            string call = spec.GetProperty("call").GetString();
            JsonElement v;
            if (call == "open")
            {
                string address = spec.TryGetProperty("address", out v) ? v.GetString() : Simulator.Address;
                ushort port = spec.TryGetProperty("port", out v) ? v.GetUInt16() : peer.Port;
                uint timeout = spec.TryGetProperty("timeout_ms", out v) ? v.GetUInt32() : DeviceTimeoutMs;
                if (spec.GetProperty("expect").GetString() == "ok")
                    peer.Open(timeout).Dispose();
                else
                    Device.Open(address, port, timeout).Dispose();
                return;
            }
            using (Device device = peer.Open(DeviceTimeoutMs))
            {
                if (call == "timestamp")
                    device.ReadTimestamp();
                else if (call == "read")
                    device.Read(ItemsOf(spec, false));
                else
                    device.Write(ItemsOf(spec, true));
            }
        }

        [ContractCases]
        public void TheSharedCase(string name)
        {
            JsonElement spec = Case(name);
            string expect = spec.GetProperty("expect").GetString();
            using (var peer = new ScriptedPeer())
            {
                if (expect == "ok")
                {
                    Run(spec, peer);
                }
                else if (expect == "argument")
                {
                    var e = Assert.ThrowsAny<ArgumentException>(() => Run(spec, peer));
                    var fromLibrary = e as OlvadiArgumentException;
                    if (fromLibrary != null)
                        Assert.Equal((1, "invalid argument"), (fromLibrary.Code, fromLibrary.Text));
                    Assert.Null(peer.Receive(50));
                }
                else
                {
                    var e = Assert.Throws<OlvadiException>(() => Run(spec, peer));
                    Assert.Equal((16, Library.ResultText(16)), (e.Code, e.Text));
                    Assert.NotNull(peer.Receive(50));
                }
            }
        }

        [Fact]
        public void TheLimitsAreTheHeaders()
        {
            string header = System.IO.File.ReadAllText(Path.Combine(Paths.Source, "include", "olvadi.h"));
            var macros = Regex.Matches(header, @"#define (OLVADI_\w+_MAX) (\d+)u")
                .ToDictionary(m => m.Groups[1].Value, m => long.Parse(m.Groups[2].Value));
            Assert.Equal(new Dictionary<string, long>
            {
                { "OLVADI_TIMEOUT_MS_MAX", Device.MaxTimeoutMs },
                { "OLVADI_ITEMS_MAX", Device.MaxItems },
            }, macros);
        }

        // A failed bind's words for a cause, as the file gives them.
        private static string Hint(string cause, ushort port, string address)
        {
            return File.GetProperty("bind_hints").GetProperty(cause).GetString()
                .Replace("{port}", port.ToString()).Replace("{address}", address);
        }

        [Fact]
        public void ASecondHandleToADeviceNamesThePortAndWhatToTry()
        {
            using (var peer = new ScriptedPeer())
            using (peer.Open(DeviceTimeoutMs))
            {
                var e = Assert.Throws<OlvadiException>(() => Device.Open(Simulator.Address, peer.Port, DeviceTimeoutMs));
                Assert.Equal(15, e.Code);
                Assert.Equal("the local address and port could not be bound (15): " +
                             Hint("held", peer.Port, Simulator.Address), e.Message);
            }
        }

        [Fact]
        public void ADeviceOnTheHostsOwnAddressIsToldToMove()
        {
            // The library would bind 127.0.0.1:P and aim at 127.0.0.1:P, the
            // very endpoint it holds: 15 whether anything listens there or not.
            using (var peer = new ScriptedPeer())
            {
                var e = Assert.Throws<OlvadiException>(() => Device.Open("127.0.0.1", peer.Port, DeviceTimeoutMs));
                Assert.Equal(15, e.Code);
                Assert.EndsWith(Hint("own_address", peer.Port, "127.0.0.1"), e.Message);
            }
        }
    }

    // One test per case of the file, each named after its case; a case with
    // a "dotnet" skip is a test too, reported as skipped with the file's
    // reason (xunit's MemberData can only leave such a case out or skip all).
    [XunitTestCaseDiscoverer("Olvadi.Tests.ContractCaseDiscoverer", "Olvadi.Tests")]
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class ContractCasesAttribute : FactAttribute
    {
    }

    public sealed class ContractCaseDiscoverer : IXunitTestCaseDiscoverer
    {
        private readonly IMessageSink sink;

        public ContractCaseDiscoverer(IMessageSink diagnosticMessageSink)
        {
            sink = diagnosticMessageSink;
        }

        public IEnumerable<IXunitTestCase> Discover(ITestFrameworkDiscoveryOptions discoveryOptions,
                                                    ITestMethod testMethod, IAttributeInfo factAttribute)
        {
            TestMethodDisplay display = discoveryOptions.MethodDisplayOrDefault();
            TestMethodDisplayOptions displayOptions = discoveryOptions.MethodDisplayOptionsOrDefault();
            foreach ((string name, string skip) in ContractTests.Cases())
            {
                var arguments = new object[] { name };
                if (skip != null)
                    yield return new XunitSkippedDataRowTestCase(sink, display, displayOptions, testMethod, skip, arguments);
                else
                    yield return new XunitTestCase(sink, display, displayOptions, testMethod, arguments);
            }
        }
    }
}
