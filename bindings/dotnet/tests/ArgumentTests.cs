using System;
using System.Collections.Generic;
using System.Linq;
using Xunit;

namespace Olvadi.Tests
{
    // Bad arguments throw ArgumentException (or a subclass) and send nothing.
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

        public static IEnumerable<object[]> BadCallNames
        {
            get { return BadCalls.Keys.Select(name => new object[] { name }); }
        }

        [Theory]
        [MemberData(nameof(BadCallNames))]
        public void BadCallsSendNothing(string call)
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(100))
            {
                var e = Assert.ThrowsAny<ArgumentException>(() => BadCalls[call](device));
                Assert.Contains(e.ParamName, new[] { "items", "length" });
                Assert.Null(peer.Receive(50));

                // The first frame the device then gets is this write: the bad
                // call left nothing behind to be sent with it.
                device.Write(new[] { new Item(0xFEED, 4, 1) }, false);
                byte[] frame = peer.Receive(2000);
                Assert.NotNull(frame);
                Expect.Equal(new byte[] { 0x83, 0x11 }, frame.Skip(4).Take(2).ToArray(), "a write");
                Expect.Equal(new byte[] { 0, 0, 0xFE, 0xED }, frame.Skip(8).Take(4).ToArray(), "its id");
                Assert.True(peer.Receive(50) == null, "nothing after it");
            }
        }

        [Theory]
        [InlineData("localhost")]
        [InlineData("")]
        [InlineData("1.2.3")]
        [InlineData("1.2.3.4.5")]
        [InlineData("256.0.0.1")]
        [InlineData("1.2.3.1000")]
        [InlineData("01.2.3.4")]
        [InlineData("1.2.3.04")]
        [InlineData(" 1.2.3.4")]
        [InlineData("1.2.3.4 ")]
        [InlineData("1.2.3.4\0")]
        [InlineData("127.0.0.2\0junk")]
        [InlineData("+1.2.3.4")]
        [InlineData("1..2.3")]
        [InlineData("1.2.3.")]
        [InlineData("\uFF11.2.3.4")]
        [InlineData("::1")]
        public void AddressesThatAreNotDottedDecimalIPv4(string address)
        {
            // The library's code 1, or, for a NUL that would end the address
            // early, the binding's own check.
            var e = Assert.ThrowsAny<ArgumentException>(() => Device.Open(address, 5013));
            Assert.Equal("address", e.ParamName);
            if (!address.Contains('\0'))
                Assert.Equal(1, Assert.IsType<OlvadiArgumentException>(e).Code);
        }

        [Fact]
        public void OpenRefusesNullPortZeroAndTooLongATimeout()
        {
            Assert.Equal("address", Assert.Throws<ArgumentNullException>(() => Device.Open(null, 5013)).ParamName);
            Assert.Equal("port", Assert.Throws<ArgumentOutOfRangeException>(() => Device.Open("127.0.0.2", 0)).ParamName);
            Assert.Equal("timeoutMs", Assert.Throws<ArgumentOutOfRangeException>(
                () => Device.Open("127.0.0.2", 5013, Device.MaxTimeoutMs + 1)).ParamName);
        }

        [Theory]
        [InlineData(0u)]
        [InlineData(Device.MaxTimeoutMs)]
        public void TheTimeoutsAtTheEdgesAreTaken(uint timeoutMs)
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(timeoutMs))
                device.Write(new[] { new Item(1, 1, 1) }, false);
        }
    }
}
