using System;
using System.Threading;
using Xunit;

namespace Olvadi.Tests
{
    // What the items become on the wire, and back, byte for byte: the
    // binding's records reach the library in its own layout.
    public class WireTests
    {
        private static byte[] Bytes(string hex)
        {
            hex = hex.Replace(" ", "");
            var bytes = new byte[hex.Length / 2];
            for (int i = 0; i < bytes.Length; ++i)
                bytes[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
            return bytes;
        }

        [Fact]
        public void WriteEntries()
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(1000))
            {
                device.Write(new[]
                {
                    new Item(0x11, 3, 0xABCDEF), new Item(0x22, 4, 0xDEADBEEF),
                    new Item(0x33, Bytes("01 02 03 04 05")), new Item(0x44, 0),
                }, false);
                Expect.Frame(Bytes("F0 5A 00 36 83 11 00 01" +
                                      "00 00 00 11 00 03 AB CD EF 00 00 00" +
                                      "00 00 00 22 00 04 DE AD BE EF 00 00" +
                                      "00 00 00 33 00 05 01 02 03 04 05 00" +
                                      "00 00 00 44 00 00 00 00" +
                                      "A5 0F"), peer.Receive(2000));
            }
        }

        [Fact]
        public void ReadEntriesAndTheReply()
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(2000))
            {
                var items = new[] { new Item(0x01020304, 2), new Item(0xA0B0C0D0, 6), new Item(7, 0), new Item(8, 3) };
                Exception failure = null;
                var reader = new Thread(() =>
                {
                    try
                    {
                        device.Read(items);
                    }
                    catch (Exception e)
                    {
                        failure = e;
                    }
                });
                reader.Start();
                byte[] request = peer.Receive(2000);
                Expect.Frame(Bytes("F0 5A 00 2A 83 12 00 00" +
                                      "01 02 03 04 00 02 00 00" +
                                      "A0 B0 C0 D0 00 06 00 00" +
                                      "00 00 00 07 00 00 00 00" +
                                      "00 00 00 08 00 03 00 00" +
                                      "A5 0F"), request);
                peer.Reply(request, Bytes("12 34 01 02 03 04 05 06 AB CD EF"));
                reader.Join();
                Assert.Null(failure);
                Assert.Equal(0x1234u, items[0].Number);
                Assert.Equal(Bytes("01 02 03 04 05 06"), items[1].Bytes);
                Assert.Equal(0u, items[2].Number);
                Assert.Equal(0xABCDEFu, items[3].Number);
            }
        }

        [Fact]
        public void TimestampWordsInReplyOrder()
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(2000))
            {
                Timestamp stamp = default(Timestamp);
                var reader = new Thread(() => stamp = device.ReadTimestamp());
                reader.Start();
                byte[] request = peer.Receive(2000);
                Expect.Frame(Bytes("F0 5A 00 0A 83 05 00 00 A5 0F"), request);
                peer.Reply(request, Bytes("00 00 00 01 00 00 00 02"));
                reader.Join();
                Assert.Equal(new Timestamp(1, 2), stamp);
            }
        }

        [Fact]
        public void AShortReplyIs10AndLeavesTheItems()
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(2000))
            {
                var items = new[] { new Item(0x10, 2, 0x1111), new Item(0x20, 2, 0x2222) };
                OlvadiException failure = null;
                var reader = new Thread(() =>
                {
                    try
                    {
                        device.Read(items);
                    }
                    catch (OlvadiException e)
                    {
                        failure = e;
                    }
                });
                reader.Start();
                byte[] request = peer.Receive(2000);
                peer.Reply(request, Bytes("12 34 56"));
                reader.Join();
                Assert.NotNull(failure);
                Assert.Equal(10, failure.Code);
                Assert.Equal("reply too short for the requested values (10)", failure.Message);
                Expect.Equal(0x1111u, items[0].Number, "a failed read changes no item");
                Assert.Equal(0x2222u, items[1].Number);
            }
        }
    }
}
