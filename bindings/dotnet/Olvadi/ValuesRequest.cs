using System;
using System.Collections.Generic;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

namespace Olvadi
{
    // One read or write of a list of items, checked and laid out for the
    // library before anything is sent: the caller's list copied once (what is
    // checked is what is sent), the records in the C layout, and for a read the
    // new arrays that the long values are read into. A read changes the items
    // only in Fill, after the exchange has succeeded.
    internal sealed class ValuesRequest
    {
        // Grow-only: a request that a Device reuses keeps its arrays, so that
        // a repeated read of thousands of items allocates nothing (the records
        // alone would be a large-object allocation, and with it the garbage
        // collections of the large-object heap).
        private Item[] snapshot = Array.Empty<Item>();
        private NativeItem[] records = Array.Empty<NativeItem>();
        private byte[][] buffers; // null when no item is longer than 4 bytes
        private int count;
        private bool reading;
        private bool acknowledge;

        // The records hold the ids and lengths of the snapshot, a read of
        // numbers only: a read of the same items can use them as they are.
        private bool sameNumbers;

        internal void PrepareRead(IList<Item> items)
        {
            // A poll reads the same items again and again: when the list holds
            // the very items of the last read, and all are numbers, the records
            // are already laid out (an Item's id and length never change).
            if (sameNumbers && SameAsLast(items))
                return;
            sameNumbers = false;
            Snapshot(items);
            reading = true;
            acknowledge = false;
            bool numbers = true;
            Item[] list = snapshot;
            NativeItem[] records = this.records;
            for (int i = 0; i < count; ++i)
            {
                Item item = list[i];
                if (item == null)
                    throw Arguments.NullItem(i, nameof(items));
                // The slot at 8 is the library's to fill, or Run's to point at a buffer.
                records[i].Id = item.Id;
                records[i].Length = item.Length;
                if (item.Length <= Item.MaxNumberLength)
                    continue;
                numbers = false;
                if (buffers == null)
                    buffers = new byte[records.Length][];
                buffers[i] = new byte[item.Length];
            }
            sameNumbers = numbers;
        }

        // Whether the list holds exactly the items of the snapshot, in order.
        private bool SameAsLast(IList<Item> items)
        {
            if (items == null || items.Count != count)
                return false;
#if NET8_0_OR_GREATER
            ReadOnlySpan<Item> given;
            if (items is Item[] array)
                given = array;
            else if (items is List<Item> list)
                given = CollectionsMarshal.AsSpan(list);
            else
                return false;
            // The references compared as numbers, all at once.
            ReadOnlySpan<IntPtr> now = MemoryMarshal.CreateReadOnlySpan(
                ref Unsafe.As<Item, IntPtr>(ref MemoryMarshal.GetReference(given)), count);
            ReadOnlySpan<IntPtr> last = MemoryMarshal.CreateReadOnlySpan(
                ref Unsafe.As<Item, IntPtr>(ref MemoryMarshal.GetArrayDataReference(snapshot)), count);
            return now.SequenceEqual(last);
#else
            for (int i = 0; i < count; ++i)
            {
                if (!ReferenceEquals(items[i], snapshot[i]))
                    return false;
            }
            return true;
#endif
        }

        internal void PrepareWrite(IList<Item> items, bool acknowledge)
        {
            sameNumbers = false;
            Snapshot(items);
            reading = false;
            this.acknowledge = acknowledge;
            Item[] list = snapshot;
            NativeItem[] records = this.records;
            for (int i = 0; i < count; ++i)
            {
                Item item = list[i];
                if (item == null)
                    throw Arguments.NullItem(i, nameof(items));
                records[i].Id = item.Id;
                records[i].Length = item.Length;
                records[i].Data = IntPtr.Zero;
                // An Item's number fits its length and its bytes are its
                // length, by construction (and a read keeps it so).
                if (item.Length <= Item.MaxNumberLength)
                {
                    records[i].Value = item.Number;
                    continue;
                }
                if (item.Bytes == null)
                    throw Arguments.NoBytesToWrite(i, item, nameof(items));
                if (buffers == null)
                    buffers = new byte[records.Length][];
                buffers[i] = item.Bytes;
            }
        }

        // The caller's list copied once, so that what is checked is what is sent.
        private void Snapshot(IList<Item> items)
        {
            int n = Arguments.CheckList(items);
            if (snapshot.Length < n)
            {
                snapshot = new Item[n];
                records = new NativeItem[n];
                buffers = null;
            }
            else if (buffers != null)
            {
                Array.Clear(buffers, 0, buffers.Length);
            }
            count = n;
            items.CopyTo(snapshot, 0);
        }

        // The exchanges, with the records and the long values pinned for the
        // one call; nothing stays pinned once it returns.
        internal unsafe int Run(DeviceHandle handle)
        {
            GCHandle[] pins = null;
            try
            {
                if (buffers != null && !sameNumbers)
                {
                    for (int i = 0; i < count; ++i)
                    {
                        if (buffers[i] == null)
                            continue;
                        if (pins == null)
                            pins = new GCHandle[count];
                        pins[i] = GCHandle.Alloc(buffers[i], GCHandleType.Pinned);
                        records[i].Data = pins[i].AddrOfPinnedObject();
                    }
                }
                fixed (NativeItem* first = records)
                {
                    return reading
                        ? NativeMethods.olvadi_values_get(handle, first, (ushort)count)
                        : NativeMethods.olvadi_values_set(handle, first, (ushort)count, acknowledge ? (byte)1 : (byte)0);
                }
            }
            finally
            {
                if (pins != null)
                {
                    foreach (GCHandle pin in pins)
                    {
                        if (pin.IsAllocated)
                            pin.Free();
                    }
                }
            }
        }

        // After a successful read: the values into the items.
        internal void Fill()
        {
            Item[] list = snapshot;
            NativeItem[] records = this.records;
            if (sameNumbers)
            {
                for (int i = 0; i < count; ++i)
                    list[i].Number = records[i].Value;
                return;
            }
            for (int i = 0; i < count; ++i)
            {
                Item item = list[i];
                // A Number item never holds Bytes.
                if (item.Length <= Item.MaxNumberLength)
                {
                    item.Number = records[i].Value;
                }
                else
                {
                    item.Number = 0;
                    item.Bytes = buffers[i];
                }
            }
        }

        // Lets go of the arrays read into once the call is over. The items of
        // a read of numbers stay, for the next read of the same items; the
        // Device holds them until its next call with other items.
        internal void Release()
        {
            if (!sameNumbers)
                Array.Clear(snapshot, 0, count);
            if (buffers != null)
                Array.Clear(buffers, 0, count);
        }
    }
}
