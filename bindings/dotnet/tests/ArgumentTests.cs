using System;
using System.Collections.Generic;
using System.Linq;
using NUnit.Framework;

namespace Olvadi.Tests
{
    // Bad arguments throw ArgumentException (or a subclass) and send nothing.
    [TestFixture]
    public class ArgumentTests
    {
        private static Item[] Many(int count)
        {
            return Enumerable.Range(0, count).Select(i => new Item((uint)i, 1)).ToArray();
        }

        private static readonly Dictionary<string, Action<Device>> BadCalls = new Dictionary<string, Action<Device>>
        {
            { "Read null", d => d.Read(null) },
            { "Read empty", d => d.Read(new Item[0]) },
            { "Read empty list", d => d.Read(new List<Item>()) },
            { "Read null item", d => d.Read(new[] { new Item(0x10, 2), null }) },
            { "Read 65536 items", d => d.Read(Many(65536)) },
            { "ReadNumber length 5", d => d.ReadNumber(0x10, 5) },
            { "Write null", d => d.Write(null) },
            { "Write empty", d => d.Write(new Item[0], false) },
            { "Write null item", d => d.Write(new[] { new Item(0x10, 2, 1), null }) },
            { "Write 65536 items", d => d.Write(Many(65536), false) },
            { "Write long item never read", d => d.Write(new[] { new Item(0x10, 2, 1), new Item(0x20, 8) }, false) },
        };

        private static IEnumerable<string> BadCallNames
        {
            get { return BadCalls.Keys; }
        }

        [TestCaseSource("BadCallNames")]
        public void BadCallsSendNothing(string call)
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(100))
            {
                var e = Assert.Catch<ArgumentException>(() => BadCalls[call](device));
                Assert.That(e.ParamName, Is.EqualTo("items").Or.EqualTo("length"));

                // The first frame the device then gets is this write: the bad
                // call sent nothing.
                device.Write(new[] { new Item(0xFEED, 4, 1) }, false);
                byte[] frame = peer.Receive(2000);
                Assert.IsNotNull(frame);
                Assert.AreEqual(new byte[] { 0x83, 0x11 }, frame.Skip(4).Take(2).ToArray(), "a write");
                Assert.AreEqual(new byte[] { 0, 0, 0xFE, 0xED }, frame.Skip(8).Take(4).ToArray(), "its id");
                Assert.IsNull(peer.Receive(50), "nothing after it");
            }
        }

        [TestCase("localhost")]
        [TestCase("")]
        [TestCase("1.2.3")]
        [TestCase("1.2.3.4.5")]
        [TestCase("256.0.0.1")]
        [TestCase("1.2.3.1000")]
        [TestCase("01.2.3.4")]
        [TestCase("1.2.3.04")]
        [TestCase(" 1.2.3.4")]
        [TestCase("1.2.3.4 ")]
        [TestCase("1.2.3.4\0")]
        [TestCase("127.0.0.2\0junk")]
        [TestCase("+1.2.3.4")]
        [TestCase("1..2.3")]
        [TestCase("1.2.3.")]
        [TestCase("\uFF11.2.3.4")]
        [TestCase("::1")]
        public void AddressesThatAreNotDottedDecimalIPv4(string address)
        {
            var e = Assert.Throws<ArgumentException>(() => Device.Open(address, 5013));
            Assert.AreEqual("address", e.ParamName);
        }

        [Test]
        public void OpenRefusesNullPortZeroAndTooLongATimeout()
        {
            Assert.AreEqual("address", Assert.Throws<ArgumentNullException>(() => Device.Open(null, 5013)).ParamName);
            Assert.AreEqual("port", Assert.Throws<ArgumentOutOfRangeException>(() => Device.Open("127.0.0.2", 0)).ParamName);
            Assert.AreEqual("timeoutMs", Assert.Throws<ArgumentOutOfRangeException>(
                () => Device.Open("127.0.0.2", 5013, Device.MaxTimeoutMs + 1)).ParamName);
        }

        [TestCase(0u)]
        [TestCase(Device.MaxTimeoutMs)]
        public void TheTimeoutsAtTheEdgesAreTaken(uint timeoutMs)
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(timeoutMs))
                device.Write(new[] { new Item(1, 1, 1) }, false);
        }
    }
}
