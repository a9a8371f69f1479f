using System;
using System.Linq;
using System.Threading;
using Xunit;

namespace Olvadi.Tests
{
    public class ThreadTests
    {
        [Fact]
        public void EightThreadsEachWithItsOwnDevice()
        {
            const int threads = 8;
            const int rounds = 200;
            var failures = new Exception[threads];
            var start = new Barrier(threads);
            var workers = Enumerable.Range(0, threads).Select(t => new Thread(() =>
            {
                try
                {
                    using (Simulator simulator = Simulator.Start())
                    using (Device device = simulator.Open())
                    {
                        start.SignalAndWait();
                        for (int round = 0; round < rounds; ++round)
                        {
                            // The same ids on every device, values that name the thread and the round.
                            uint number = (uint)(t << 24 | round);
                            byte[] bytes = Enumerable.Range(0, 32).Select(i => (byte)(t * 31 + round + i)).ToArray();
                            device.Write(new[] { new Item(0x10, 4, number), new Item(0x20, bytes) }, round % 2 == 0);
                            var reads = new[] { new Item(0x10, 4), new Item(0x20, 32) };
                            device.Read(reads);
                            Expect.Equal(number, reads[0].Number, "thread " + t + " round " + round);
                            Expect.Equal(bytes, reads[1].Bytes, "thread " + t + " round " + round);
                        }
                        Assert.Equal(rounds, simulator.Stop()["values_writes"]);
                    }
                }
                catch (Exception e)
                {
                    failures[t] = e;
                    start.RemoveParticipant();
                }
            })).ToArray();
            foreach (Thread worker in workers)
                worker.Start();
            foreach (Thread worker in workers)
                worker.Join();
            for (int t = 0; t < threads; ++t)
                Assert.True(failures[t] == null, "thread " + t + ": " + failures[t]);
        }
    }
}
