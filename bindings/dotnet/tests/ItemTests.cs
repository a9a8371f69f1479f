using System;
using System.Runtime.InteropServices;
using Xunit;

namespace Olvadi.Tests
{
    public class ItemTests
    {
        [Fact]
        public void NativeItemHasTheLayoutOfTheCHeader()
        {
            Assert.Equal(0, (int)Marshal.OffsetOf(typeof(NativeItem), "Id"));
            Assert.Equal(4, (int)Marshal.OffsetOf(typeof(NativeItem), "Length"));
            Assert.Equal(8, (int)Marshal.OffsetOf(typeof(NativeItem), "Value"));
            Assert.Equal(8, (int)Marshal.OffsetOf(typeof(NativeItem), "Data"));
            Assert.Equal(IntPtr.Size == 8 ? 16 : 12, Marshal.SizeOf(typeof(NativeItem)));
        }

        [Theory]
        [InlineData(0u, (ushort)0, 0u)]
        [InlineData(1u, (ushort)1, 0xFFu)]
        [InlineData(2u, (ushort)2, 0xFFFFu)]
        [InlineData(3u, (ushort)3, 0xFFFFFFu)]
        [InlineData(0xFFFFFFFFu, (ushort)4, 0xFFFFFFFFu)]
        public void NumbersThatFitTheirLength(uint id, ushort length, uint number)
        {
            var item = new Item(id, length, number);
            Assert.Equal(id, item.Id);
            Assert.Equal(length, item.Length);
            Assert.Equal(number, item.Number);
            Assert.Null(item.Bytes);
        }

        [Theory]
        [InlineData((ushort)0, 1u)]
        [InlineData((ushort)1, 0x100u)]
        [InlineData((ushort)2, 0x10000u)]
        [InlineData((ushort)3, 0x1000000u)]
        [InlineData((ushort)5, 0u)]
        [InlineData((ushort)65535, 0u)]
        public void NumbersThatDoNotFitAreRefused(ushort length, uint number)
        {
            Assert.Throws<ArgumentOutOfRangeException>(() => new Item(1, length, number));
        }

        [Fact]
        public void BytesGiveTheLength()
        {
            var bytes = new byte[65535];
            var item = new Item(7, bytes);
            Assert.Equal(65535, item.Length);
            Assert.True(ReferenceEquals(bytes, item.Bytes), "the caller's array is used, not copied");
            Assert.Equal(0u, item.Number);
        }

        [Theory]
        [InlineData(new byte[0], 0u)]
        [InlineData(new byte[] { 0x2A }, 0x2Au)]
        [InlineData(new byte[] { 0x12, 0x34 }, 0x1234u)]
        [InlineData(new byte[] { 0xAB, 0xCD, 0xEF }, 0xABCDEFu)]
        [InlineData(new byte[] { 0xDE, 0xAD, 0xBE, 0xEF }, 0xDEADBEEFu)]
        public void FourBytesOrFewerBecomeANumber(byte[] bytes, uint number)
        {
            var item = new Item(7, bytes);
            Assert.Equal(bytes.Length, item.Length);
            Assert.Equal(number, item.Number);
            Assert.Null(item.Bytes);
        }

        [Fact]
        public void BadBytesAreRefused()
        {
            Assert.Throws<ArgumentNullException>(() => new Item(1, null));
            Assert.Throws<ArgumentException>(() => new Item(1, new byte[65536]));
        }

        [Fact]
        public void ReadItemsStartEmpty()
        {
            var item = new Item(0x20, 8);
            Assert.Equal(0x20u, item.Id);
            Assert.Equal(8, item.Length);
            Assert.Equal(0u, item.Number);
            Assert.Null(item.Bytes);
        }

        [Fact]
        public void PrintedAsTheCommandLineClientPrintsThem()
        {
            Assert.Equal("0x00000010 [2] = 0x04d2", new Item(0x10, 2, 0x4D2).ToString());
            Assert.Equal("0x00000012 [1] = 0x2a", new Item(0x12, 1, 42).ToString());
            Assert.Equal("0x00000030 [0]", new Item(0x30, 0).ToString());
            Assert.Equal("0x00000020 [8]", new Item(0x20, 8).ToString());
            Assert.Equal("0x00000020 [8] = 0123456789abcdef",
                            new Item(0x20, new byte[] { 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF }).ToString());
        }

        [Fact]
        public void TimestampEquality()
        {
            Assert.Equal(new Timestamp(1, 2), new Timestamp(1, 2));
            Assert.NotEqual(new Timestamp(1, 2), new Timestamp(2, 1));
            Assert.Equal("12 345678", new Timestamp(12, 345678).ToString());
        }
    }
}
