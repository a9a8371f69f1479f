using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Text;
using System.Threading;
using Xunit;

namespace Olvadi.Tests
{
    // Every method against the simulator with tools/sim/sample-values.txt.
    public sealed class DeviceTests : IDisposable
    {
        private static readonly byte[] Block20 = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF };

        private Simulator simulator;
        private Device device;

        public DeviceTests()
        {
            simulator = Simulator.WithSampleValues();
            device = simulator.Open();
        }

        public void Dispose()
        {
            device.Dispose();
            simulator.Dispose();
        }

        private static byte[] Pattern(int length, int seed)
        {
            var bytes = new byte[length];
            for (int i = 0; i < length; ++i)
                bytes[i] = (byte)(i * 7 + seed * 13 + 1);
            return bytes;
        }

        [Fact]
        public void ReadTimestamp()
        {
            // The simulator's seconds and microseconds since it started.
            var clock = Stopwatch.StartNew();
            Timestamp first = device.ReadTimestamp();
            Thread.Sleep(20);
            Timestamp second = device.ReadTimestamp();
            clock.Stop();
            Assert.True(first.Second < 1000000u);
            Assert.True(second.Second < 1000000u);
            long before = first.First * 1000000L + first.Second;
            long after = second.First * 1000000L + second.Second;
            // The device's clock advanced by about the time between the two reads.
            Assert.InRange(after - before, 10000L, clock.Elapsed.Ticks / 10 + 1000);
        }

        [Fact]
        public void ReadFillsNumbersAndBytes()
        {
            Item[] items =
            {
                new Item(0x10, 2), new Item(0x11, 4), new Item(0x12, 1), new Item(0x20, 8), new Item(0x30, 16),
                new Item(0x40, 0), new Item(0x10, 4), new Item(0x10, 1), new Item(0x99, 3),
            };
            device.Read(items);
            Assert.Equal(1234u, items[0].Number);
            Assert.Equal(123456u, items[1].Number);
            Assert.Equal(42u, items[2].Number);
            Assert.Equal(Block20, items[3].Bytes);
            Assert.Equal("olvadi-sim value", Encoding.ASCII.GetString(items[4].Bytes));
            Assert.Equal(0u, items[5].Number);
            Expect.Equal(0x4D2u, items[6].Number, "zero-extended to 4 bytes");
            Expect.Equal(0xD2u, items[7].Number, "the low byte");
            Expect.Equal(0u, items[8].Number, "an id never written reads as zeros");
            foreach (Item number in items.Where(i => i.Length <= 4))
                Assert.Null(number.Bytes);

            byte[] first = items[3].Bytes;
            device.Read(Array.AsReadOnly(items));
            Assert.False(ReferenceEquals(first, items[3].Bytes), "each read gives a new array");
            Assert.Equal(Block20, items[3].Bytes);
        }

        [Fact]
        public void ReadNumberAndReadBytes()
        {
            Assert.Equal(123456u, device.ReadNumber(0x11));
            Assert.Equal(1234u, device.ReadNumber(0x10, 2));
            Assert.Equal(0u, device.ReadNumber(0x10, 0));
            Assert.Equal(new byte[] { 0x04, 0xD2 }, device.ReadBytes(0x10, 2));
            Assert.Equal(new byte[] { 0x00, 0x01, 0xE2, 0x40 }, device.ReadBytes(0x11, 4));
            Assert.Equal(Block20, device.ReadBytes(0x20, 8));
            Assert.Equal(new byte[0], device.ReadBytes(0x20, 0));
        }

        [Theory]
        [InlineData(true)]
        [InlineData(false)]
        public void WriteThenReadBack(bool acknowledge)
        {
            byte[] five = Pattern(5, 1);
            byte[] thousand = Pattern(1000, 2);
            Item[] writes =
            {
                new Item(0x100, 0, 0), new Item(0x101, 1, 0xFF), new Item(0x102, 2, 0xFFFF),
                new Item(0x103, 3, 0xABCDEF), new Item(0x104, 4, 0xDEADBEEF), new Item(0x105, five),
                new Item(0x106, new byte[] { 0x12, 0x34, 0x56 }), new Item(0x107, thousand),
            };
            device.Write(new List<Item>(writes), acknowledge);

            Item[] reads = writes.Select(w => new Item(w.Id, w.Length)).ToArray();
            device.Read(reads);
            Assert.Equal(new uint[] { 0, 0xFF, 0xFFFF, 0xABCDEF, 0xDEADBEEF },
                            reads.Take(5).Select(i => i.Number).ToArray());
            Assert.Equal(five, reads[5].Bytes);
            Assert.Equal(0x123456u, reads[6].Number);
            Assert.Equal(thousand, reads[7].Bytes);
            Assert.Equal(new byte[] { 0x12, 0x34, 0x56 }, device.ReadBytes(0x106, 3));

            Dictionary<string, long> counters = simulator.Stop();
            Assert.Equal(1, counters["values_writes"]);
            Expect.Equal(acknowledge ? 3 : 2, counters["replies_sent"], "an unacknowledged write gets no reply");
        }

        [Fact]
        public void ItemsReadAreWrittenAgainAsTheyAre()
        {
            var items = new[] { new Item(0x10, 2), new Item(0x20, 8) };
            device.Read(items);
            device.Write(new[] { new Item(0x50, 2, items[0].Number), new Item(0x60, items[1].Bytes) });
            device.Write(items);
            Assert.Equal(1234u, device.ReadNumber(0x50, 2));
            Assert.Equal(Block20, device.ReadBytes(0x60, 8));
        }

        [Fact]
        public void LongListsGoInSeveralFrames()
        {
            // 100 values of 1,000 bytes: more than one frame holds either way.
            Item[] writes = Enumerable.Range(0, 100).Select(i => new Item((uint)(0x1000 + i), Pattern(1000, i))).ToArray();
            device.Write(writes);
            Item[] reads = writes.Select(w => new Item(w.Id, w.Length)).ToArray();
            device.Read(reads);
            for (int i = 0; i < reads.Length; ++i)
                Expect.Equal(writes[i].Bytes, reads[i].Bytes, "item " + i);

            Dictionary<string, long> counters = simulator.Stop();
            Assert.Equal(2, counters["values_writes"]);
            Assert.Equal(2, counters["values_reads"]);
        }

        [Fact]
        public void AsManyItemsAsOneCallTakes()
        {
            Item[] items = Enumerable.Range(0, Device.MaxItems).Select(i => new Item((uint)i, 1, (uint)(i & 0xFF))).ToArray();
            device.Write(items, false);
            Item[] reads = Enumerable.Range(0, Device.MaxItems).Select(i => new Item((uint)i, 1)).ToArray();
            device.Read(reads);
            Assert.True(reads.All(r => r.Number == (r.Id & 0xFF)));
        }

        // A poll reads the same items again: the Device keeps their records,
        // and must notice a list that changed in between.
        [Fact]
        public void TheSameItemsReadAgainAndAListThatChanged()
        {
            var items = new[] { new Item(0x10, 2), new Item(0x11, 4), new Item(0x12, 1) };
            var list = new List<Item>(items);
            device.Read(items);
            Assert.Equal(new uint[] { 1234, 123456, 42 }, items.Select(i => i.Number));
            device.Write(new[] { new Item(0x10, 2, 7), new Item(0x12, 1, 8) });
            device.Read(items);
            Assert.Equal(new uint[] { 7, 123456, 8 }, items.Select(i => i.Number));
            device.Read(list);
            Assert.Equal(new uint[] { 7, 123456, 8 }, list.Select(i => i.Number));

            items[1] = new Item(0x12, 1);
            device.Read(items);
            Assert.Equal(new uint[] { 7, 8, 8 }, items.Select(i => i.Number));
            list[2] = new Item(0x20, 8);
            device.Read(list);
            Assert.Equal(Block20, list[2].Bytes);
            device.Read(items.Take(2).ToArray());
            items[0] = null;
            Assert.Throws<ArgumentException>(() => device.Read(items));
            Assert.Throws<ArgumentException>(() => device.Read(items));
        }

#if !OLVADI_NETSTANDARD
        [Fact]
        public void SpansOfEveryLength()
        {
            foreach (int length in new[] { 0, 1, 2, 3, 4, 5, 8, 1000 })
            {
                byte[] value = Pattern(length, length);
                uint id = (uint)(0x200 + length);
                device.WriteBytes(id, value.AsSpan(), acknowledge: length % 2 == 0);
                Expect.Equal(value, device.ReadBytes(id, (ushort)length), "length " + length);
                Span<byte> read = new byte[length + 2];
                read.Fill(0xEE);
                device.ReadBytes(id, read.Slice(1, length));
                Expect.Equal(value, read.Slice(1, length).ToArray(), "length " + length);
                Expect.Equal(0xEE, read[0] & read[length + 1], "the bytes around the span are untouched");
            }
            Assert.Equal(new byte[] { 0x04, 0xD2 }, ReadSpan(0x10, 2));
            Assert.Equal(Block20, ReadSpan(0x20, 8));
            Assert.Equal(1234u, device.ReadNumber(0x10, 2));
            Assert.Throws<ArgumentException>(() => device.WriteBytes(1, new byte[65536]));
            Assert.Throws<ArgumentException>(() => device.ReadBytes(1, new byte[65536].AsSpan()));
        }

        private byte[] ReadSpan(uint id, int length)
        {
            var bytes = new byte[length];
            device.ReadBytes(id, bytes.AsSpan());
            return bytes;
        }
#endif

        [Fact]
        public void TheLargestItemsADatagramHolds()
        {
            byte[] largest = Pattern(65490, 3);
            device.Write(new[] { new Item(0x70, largest) });
            Assert.Equal(largest, device.ReadBytes(0x70, 65490));
            byte[] read = device.ReadBytes(0x70, 65497);
            Expect.Equal(new byte[7], read.Take(7).ToArray(), "a shorter value gets zeros in front");
            Assert.Equal(largest, read.Skip(7).ToArray());

            // One byte more cannot travel: the library refuses with 1 and sends nothing.
            var tooLongToRead = Assert.Throws<OlvadiArgumentException>(() => device.ReadBytes(0x70, 65498));
            Assert.Equal(1, tooLongToRead.Code);
            var tooLongToWrite = Assert.Throws<OlvadiArgumentException>(() => device.Write(new[] { new Item(0x71, new byte[65491]) }));
            Assert.Equal(1, tooLongToWrite.Code);

            Dictionary<string, long> counters = simulator.Stop();
            Assert.Equal(1, counters["values_writes"]);
            Assert.Equal(2, counters["values_reads"]);
            Assert.Equal(0, counters["malformed"]);
        }
    }
}
