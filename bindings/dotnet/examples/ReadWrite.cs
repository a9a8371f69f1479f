// Reads a device's timestamp and a few values, writes values with and
// without acknowledgement, and reads them back.
//
//   dotnet run -- [ADDRESS [PORT]]      default 127.0.0.2 5020
using System;
using Olvadi;

static class ReadWrite
{
    static int Main(string[] args)
    {
        string address = args.Length > 0 ? args[0] : "127.0.0.2";
        ushort port = args.Length > 1 ? ushort.Parse(args[1], System.Globalization.CultureInfo.InvariantCulture) : (ushort)5020;
        Console.WriteLine("olvadi " + Library.Version + ", device " + address + ":" + port);
        try
        {
            using (Device device = Device.Open(address, port, timeoutMs: 500))
            {
                Timestamp time = device.ReadTimestamp();
                Console.WriteLine("timestamp " + time.First + " " + time.Second);

                // Values of up to 4 bytes are a Number, longer ones Bytes.
                var items = new[] { new Item(0x10, 2), new Item(0x11, 4), new Item(0x20, 8) };
                device.Read(items);
                foreach (Item item in items)
                    Console.WriteLine("read      " + item);

                byte[] block = { 0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x11, 0x22, 0x33 };
                device.Write(new[] { new Item(0x10, 2, 0xBEEF), new Item(0x20, block) });
                device.Write(new[] { new Item(0x11, 4, 0x12345678) }, acknowledge: false);

                device.Read(items);
                foreach (Item item in items)
                    Console.WriteLine("read back " + item);
                Console.WriteLine("0x12 = " + device.ReadNumber(0x12, 1));
                return items[0].Number == 0xBEEF ? 0 : 1;
            }
        }
        catch (OlvadiException e)
        {
            // e.Code is the library's result code; 16 and 17 are timeouts.
            Console.Error.WriteLine("olvadi: " + e.Message);
            return e.IsTimeout ? 2 : 1;
        }
    }
}
