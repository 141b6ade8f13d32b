// A host in C#: prints "WAKE <count> <keyword>" for each keyword heard and the library's log
// lines on standard error, for --seconds N or until Enter is pressed.
using System;
using System.Threading;
using Kelmor;

public static class Sample
{
    public static int Main(string[] args)
    {
        int seconds = args.Length == 2 && args[0] == "--seconds" ? int.Parse(args[1]) : -1;
        int count = 0;
        Listener.LogLine += (level, line) => Console.Error.WriteLine(level.ToString().ToUpper() + " " + line);
        using (var listener = new Listener())
        {
            listener.Wake += detection =>
                Console.WriteLine("WAKE " + Interlocked.Increment(ref count) + " " + detection.Keyword);
            try
            {
                listener.Start();
            }
            catch (KelmorException e)
            {
                Console.Error.WriteLine("kelmor: " + e.Message);
                return 1;
            }
            if (seconds >= 0)
                Thread.Sleep(seconds * 1000);
            else
                Console.ReadLine();
        }
        return 0;
    }
}
