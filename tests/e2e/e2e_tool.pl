#!/usr/bin/perl
# Small network tools for the end-to-end scripts, in core Perl only (a fresh
# Debian has Perl but neither netcat nor socat nor Python):
#
#   e2e_tool.pl uapi SOCKET [TIMEOUT]
#       sends standard input to the control socket and prints the reply up to
#       and including its "errno=N" line and the empty line after it
#   e2e_tool.pl tcp-recv ADDR PORT TIMEOUT
#       accepts one TCP connection and copies it to standard output
#   e2e_tool.pl tcp-send ADDR PORT TIMEOUT
#       connects (retrying until TIMEOUT while nobody listens yet) and copies
#       standard input to the connection
#   e2e_tool.pl pcap-list FILE SRCADDR DSTPORT
#       prints one line per UDP datagram from SRCADDR to DSTPORT in a classic
#       pcap capture (Ethernet, Linux cooked or raw IP framing), in capture
#       order: its payload length, a blank and the payload in hexadecimal
#   e2e_tool.pl pcap-pick FILE SRCADDR DSTPORT
#       prints, in hexadecimal, the payload of the largest such datagram;
#       nothing when there is none
#   e2e_tool.pl udp-send ADDR PORT HEX [SRCADDR]
#       sends one UDP datagram with the given bytes
#
# Every tool gives up after its timeout (default 10 s) with status 2.
use strict;
use warnings;
use IO::Socket::INET;
use IO::Socket::UNIX;
use Socket qw(SOCK_STREAM SOCK_DGRAM SHUT_WR inet_ntoa);

sub fail { print STDERR "e2e_tool: @_\n"; exit 2; }

sub with_timeout {
  my ($secs, $code) = @_;
  local $SIG{ALRM} = sub { fail("timed out after ${secs}s") };
  alarm($secs);
  my @r = $code->();
  alarm(0);
  return @r;
}

my $cmd = shift @ARGV // fail("no command");

if ($cmd eq 'uapi') {
  my ($path, $timeout) = @ARGV;
  $timeout //= 10;
  local $/;
  my $req = <STDIN> // '';
  with_timeout($timeout, sub {
    my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM, Peer => $path) or fail("connect $path: $!");
    print $s $req;
    $s->flush;
    my $reply = '';
    while (1) {
      my $n = sysread($s, my $buf, 65536);
      fail("read: $!") unless defined $n;
      last if $n == 0;
      $reply .= $buf;
      last if $reply =~ /(^|\n)errno=-?\d+\n\n\z/;
    }
    close $s;
    print $reply;
  });
  exit 0;
}

if ($cmd eq 'tcp-recv') {
  my ($addr, $port, $timeout) = @ARGV;
  with_timeout($timeout // 10, sub {
    my $l = IO::Socket::INET->new(LocalAddr => $addr, LocalPort => $port, Proto => 'tcp',
                                  Listen => 1, ReuseAddr => 1) or fail("listen $addr:$port: $!");
    my $c = $l->accept or fail("accept: $!");
    binmode STDOUT;
    while (1) {
      my $n = sysread($c, my $buf, 65536);
      fail("read: $!") unless defined $n;
      last if $n == 0;
      print STDOUT $buf;
    }
    close $c;
  });
  exit 0;
}

if ($cmd eq 'tcp-send') {
  my ($addr, $port, $timeout) = @ARGV;
  with_timeout($timeout // 10, sub {
    my $s;
    until ($s = IO::Socket::INET->new(PeerAddr => $addr, PeerPort => $port, Proto => 'tcp')) {
      select(undef, undef, undef, 0.1);
    }
    binmode STDIN;
    while (1) {
      my $n = sysread(STDIN, my $buf, 65536);
      fail("read stdin: $!") unless defined $n;
      last if $n == 0;
      my $off = 0;
      while ($off < $n) {
        my $w = syswrite($s, $buf, $n - $off, $off);
        fail("write: $!") unless defined $w;
        $off += $w;
      }
    }
    shutdown($s, SHUT_WR);
    1 while sysread($s, my $ignored, 4096);
    close $s;
  });
  exit 0;
}

if ($cmd eq 'pcap-pick' || $cmd eq 'pcap-list') {
  my ($file, $src, $dport) = @ARGV;
  open(my $fh, '<:raw', $file) or fail("open $file: $!");
  local $/;
  my $data = <$fh>;
  close $fh;
  fail("short capture") if length($data) < 24;
  my $magic = unpack('V', substr($data, 0, 4));
  my $le = ($magic == 0xa1b2c3d4 || $magic == 0xa1b23c4d);
  fail("not a classic pcap file") unless $le || unpack('N', substr($data, 0, 4)) == 0xa1b2c3d4;
  my $u32 = $le ? 'V' : 'N';
  my $linktype = unpack($u32, substr($data, 20, 4));
  my $off = 24;
  my $best = '';
  while ($off + 16 <= length($data)) {
    my $incl = unpack($u32, substr($data, $off + 8, 4));
    my $frame = substr($data, $off + 16, $incl);
    $off += 16 + $incl;
    my $l3;
    if ($linktype == 1) {        # Ethernet
      next if length($frame) < 14 || unpack('n', substr($frame, 12, 2)) != 0x0800;
      $l3 = substr($frame, 14);
    } elsif ($linktype == 113) { # Linux cooked capture
      next if length($frame) < 16 || unpack('n', substr($frame, 14, 2)) != 0x0800;
      $l3 = substr($frame, 16);
    } elsif ($linktype == 101) { # raw IP
      $l3 = $frame;
    } else {
      next;
    }
    next if length($l3) < 28;
    my $ihl = (unpack('C', substr($l3, 0, 1)) & 0x0f) * 4;
    next if unpack('C', substr($l3, 9, 1)) != 17;
    next if inet_ntoa(substr($l3, 12, 4)) ne $src;
    my $udp = substr($l3, $ihl);
    next if length($udp) < 8 || unpack('n', substr($udp, 2, 2)) != $dport;
    my $payload = substr($udp, 8, unpack('n', substr($udp, 4, 2)) - 8);
    if ($cmd eq 'pcap-list') {
      print length($payload), ' ', unpack('H*', $payload), "\n";
    } elsif (length($payload) > length($best)) {
      $best = $payload;
    }
  }
  print unpack('H*', $best), "\n" if length($best);
  exit 0;
}

if ($cmd eq 'udp-send') {
  my ($addr, $port, $hex, $srcaddr) = @ARGV;
  my %opt = (PeerAddr => $addr, PeerPort => $port, Proto => 'udp');
  $opt{LocalAddr} = $srcaddr if defined $srcaddr;
  my $s = IO::Socket::INET->new(%opt) or fail("socket: $!");
  my $bytes = pack('H*', $hex);
  defined(send($s, $bytes, 0)) or fail("send: $!");
  close $s;
  exit 0;
}

fail("unknown command $cmd");
