using System;
using System.Collections.Generic;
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
        private readonly Item[] items;
        private readonly NativeItem[] records;
        private readonly byte[][] buffers; // null when no item is longer than 4 bytes
        private readonly bool reading;
        private readonly bool acknowledge;

        private ValuesRequest(Item[] items, NativeItem[] records, byte[][] buffers, bool reading, bool acknowledge)
        {
            this.items = items;
            this.records = records;
            this.buffers = buffers;
            this.reading = reading;
            this.acknowledge = acknowledge;
        }

        internal static ValuesRequest ForRead(IList<Item> items)
        {
            Item[] list = Snapshot(items);
            var records = new NativeItem[list.Length];
            byte[][] buffers = null;
            for (int i = 0; i < list.Length; ++i)
            {
                Item item = list[i];
                records[i].Id = item.Id;
                records[i].Length = item.Length;
                if (item.IsNumber)
                    continue;
                if (buffers == null)
                    buffers = new byte[list.Length][];
                buffers[i] = new byte[item.Length];
            }
            return new ValuesRequest(list, records, buffers, true, false);
        }

        internal static ValuesRequest ForWrite(IList<Item> items, bool acknowledge)
        {
            Item[] list = Snapshot(items);
            var records = new NativeItem[list.Length];
            byte[][] buffers = null;
            for (int i = 0; i < list.Length; ++i)
            {
                Item item = list[i];
                records[i].Id = item.Id;
                records[i].Length = item.Length;
                if (item.IsNumber)
                {
                    if (item.Length < Item.MaxNumberLength && (item.Number >> (8 * item.Length)) != 0)
                        throw new ArgumentException("items[" + i + "]: the number does not fit its length",
                            nameof(items));
                    records[i].Value = item.Number;
                    continue;
                }
                if (item.Bytes == null)
                    throw new ArgumentException("items[" + i + "] (" + item + ") has no bytes to write", nameof(items));
                if (item.Bytes.Length != item.Length)
                    throw new ArgumentException("items[" + i + "]: the bytes do not match the length", nameof(items));
                if (buffers == null)
                    buffers = new byte[list.Length][];
                buffers[i] = item.Bytes;
            }
            return new ValuesRequest(list, records, buffers, false, acknowledge);
        }

        // The caller's list copied once, so that what is checked is what is sent.
        private static Item[] Snapshot(IList<Item> items)
        {
            if (items == null)
                throw new ArgumentNullException(nameof(items));
            if (items.Count == 0)
                throw new ArgumentException("the list of items is empty", nameof(items));
            if (items.Count > Device.MaxItems)
                throw new ArgumentException(
                    "at most " + Device.MaxItems + " items in one call, not " + items.Count, nameof(items));
            var list = new Item[items.Count];
            items.CopyTo(list, 0);
            for (int i = 0; i < list.Length; ++i)
            {
                if (list[i] == null)
                    throw new ArgumentException("items[" + i + "] is null", nameof(items));
            }
            return list;
        }

        // The exchanges, with the records and the long values pinned for the
        // one call; nothing stays pinned once it returns.
        internal unsafe int Run(DeviceHandle handle)
        {
            GCHandle[] pins = null;
            try
            {
                if (buffers != null)
                {
                    pins = new GCHandle[buffers.Length];
                    for (int i = 0; i < buffers.Length; ++i)
                    {
                        if (buffers[i] == null)
                            continue;
                        pins[i] = GCHandle.Alloc(buffers[i], GCHandleType.Pinned);
                        records[i].Data = pins[i].AddrOfPinnedObject();
                    }
                }
                var count = (ushort)records.Length;
                fixed (NativeItem* first = records)
                {
                    return reading
                        ? NativeMethods.olvadi_values_get(handle, first, count)
                        : NativeMethods.olvadi_values_set(handle, first, count, acknowledge ? (byte)1 : (byte)0);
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
            for (int i = 0; i < items.Length; ++i)
            {
                Item item = items[i];
                if (item.IsNumber)
                {
                    item.Number = records[i].Value;
                    item.Bytes = null;
                }
                else
                {
                    item.Number = 0;
                    item.Bytes = buffers[i];
                }
            }
        }
    }
}
