using System;
using System.Runtime.InteropServices;
using NUnit.Framework;

namespace Olvadi.Tests
{
    [TestFixture]
    public class ItemTests
    {
        [Test]
        public void NativeItemHasTheLayoutOfTheCHeader()
        {
            Assert.AreEqual(0, (int)Marshal.OffsetOf(typeof(NativeItem), "Id"));
            Assert.AreEqual(4, (int)Marshal.OffsetOf(typeof(NativeItem), "Length"));
            Assert.AreEqual(8, (int)Marshal.OffsetOf(typeof(NativeItem), "Value"));
            Assert.AreEqual(8, (int)Marshal.OffsetOf(typeof(NativeItem), "Data"));
            Assert.AreEqual(IntPtr.Size == 8 ? 16 : 12, Marshal.SizeOf(typeof(NativeItem)));
        }

        [TestCase(0u, (ushort)0, 0u)]
        [TestCase(1u, (ushort)1, 0xFFu)]
        [TestCase(2u, (ushort)2, 0xFFFFu)]
        [TestCase(3u, (ushort)3, 0xFFFFFFu)]
        [TestCase(0xFFFFFFFFu, (ushort)4, 0xFFFFFFFFu)]
        public void NumbersThatFitTheirLength(uint id, ushort length, uint number)
        {
            var item = new Item(id, length, number);
            Assert.AreEqual(id, item.Id);
            Assert.AreEqual(length, item.Length);
            Assert.AreEqual(number, item.Number);
            Assert.IsNull(item.Bytes);
        }

        [TestCase((ushort)0, 1u)]
        [TestCase((ushort)1, 0x100u)]
        [TestCase((ushort)2, 0x10000u)]
        [TestCase((ushort)3, 0x1000000u)]
        [TestCase((ushort)5, 0u)]
        [TestCase((ushort)65535, 0u)]
        public void NumbersThatDoNotFitAreRefused(ushort length, uint number)
        {
            Assert.Throws<ArgumentOutOfRangeException>(() => new Item(1, length, number));
        }

        [Test]
        public void BytesGiveTheLength()
        {
            var bytes = new byte[65535];
            var item = new Item(7, bytes);
            Assert.AreEqual(65535, item.Length);
            Assert.AreSame(bytes, item.Bytes, "the caller's array is used, not copied");
            Assert.AreEqual(0u, item.Number);
        }

        [TestCase(new byte[0], 0u)]
        [TestCase(new byte[] { 0x2A }, 0x2Au)]
        [TestCase(new byte[] { 0x12, 0x34 }, 0x1234u)]
        [TestCase(new byte[] { 0xAB, 0xCD, 0xEF }, 0xABCDEFu)]
        [TestCase(new byte[] { 0xDE, 0xAD, 0xBE, 0xEF }, 0xDEADBEEFu)]
        public void FourBytesOrFewerBecomeANumber(byte[] bytes, uint number)
        {
            var item = new Item(7, bytes);
            Assert.AreEqual(bytes.Length, item.Length);
            Assert.AreEqual(number, item.Number);
            Assert.IsNull(item.Bytes);
        }

        [Test]
        public void BadBytesAreRefused()
        {
            Assert.Throws<ArgumentNullException>(() => new Item(1, null));
            Assert.Throws<ArgumentException>(() => new Item(1, new byte[65536]));
        }

        [Test]
        public void ReadItemsStartEmpty()
        {
            var item = new Item(0x20, 8);
            Assert.AreEqual(0x20u, item.Id);
            Assert.AreEqual(8, item.Length);
            Assert.AreEqual(0u, item.Number);
            Assert.IsNull(item.Bytes);
        }

        [Test]
        public void PrintedAsTheCommandLineClientPrintsThem()
        {
            Assert.AreEqual("0x00000010 [2] = 0x04d2", new Item(0x10, 2, 0x4D2).ToString());
            Assert.AreEqual("0x00000012 [1] = 0x2a", new Item(0x12, 1, 42).ToString());
            Assert.AreEqual("0x00000030 [0]", new Item(0x30, 0).ToString());
            Assert.AreEqual("0x00000020 [8]", new Item(0x20, 8).ToString());
            Assert.AreEqual("0x00000020 [8] = 0123456789abcdef",
                            new Item(0x20, new byte[] { 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF }).ToString());
        }

        [Test]
        public void TimestampEquality()
        {
            Assert.AreEqual(new Timestamp(1, 2), new Timestamp(1, 2));
            Assert.AreNotEqual(new Timestamp(1, 2), new Timestamp(2, 1));
            Assert.AreEqual("12 345678", new Timestamp(12, 345678).ToString());
        }
    }
}
