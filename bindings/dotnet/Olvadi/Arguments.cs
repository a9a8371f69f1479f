using System;
using System.Collections.Generic;

namespace Olvadi
{
    // The binding's rules for a call's arguments, made before anything is
    // sent (doc/bindings.md). It checks only what the C types cannot carry or
    // what it must lay out itself; an Item keeps its number within its length
    // by construction. The library checks the rest, the address and an item
    // too long for a datagram, and its 1 becomes an OlvadiArgumentException
    // (Library.Failure).
    internal static class Arguments
    {
        internal static void CheckOpen(string address, ushort port, uint timeoutMs)
        {
            if (address == null)
                throw new ArgumentNullException(nameof(address));
            // The library reads the address; a NUL would end it early, unseen.
#if NET8_0_OR_GREATER
            if (address.Contains('\0'))
#else
            if (address.Contains("\0"))
#endif
                throw new ArgumentException("the address holds a NUL character", nameof(address));
            if (port == 0)
                throw new ArgumentOutOfRangeException(nameof(port), port, "the port must not be 0");
            if (timeoutMs > Device.MaxTimeoutMs)
                throw new ArgumentOutOfRangeException(nameof(timeoutMs), timeoutMs,
                    "the timeout is at most " + Device.MaxTimeoutMs + " ms");
        }

        // The number of items in a list that one call of the library takes:
        // 1 to MaxItems, its count being 16 bits. No list is split.
        internal static int CheckList(IList<Item> items)
        {
            if (items == null)
                throw new ArgumentNullException(nameof(items));
            int n = items.Count;
            if (n == 0)
                throw new ArgumentException("the list of items is empty", nameof(items));
            if (n > Device.MaxItems)
                throw new ArgumentException("at most " + Device.MaxItems + " items in one call, not " + n, nameof(items));
            return n;
        }

        // Thrown from the loops that lay the items out, which test for them.
        internal static ArgumentException NullItem(int index, string paramName)
        {
            return new ArgumentException("items[" + index + "] is null", paramName);
        }

        internal static ArgumentException NoBytesToWrite(int index, Item item, string paramName)
        {
            return new ArgumentException("items[" + index + "] (" + item + ") has no bytes to write", paramName);
        }

        // A span's length as an item's: at most 65,535 bytes.
        internal static ushort CheckedLength(int length, string name)
        {
            if (length > Item.MaxLength)
                throw new ArgumentException("a value has at most 65,535 bytes, not " + length, name);
            return (ushort)length;
        }
    }
}
