module olvadi

// Debian 12's Go; nothing newer is needed.
go 1.19
