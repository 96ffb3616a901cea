#!/usr/bin/perl
# Writes a small country database in the MaxMind format for tests:
#   write_country_mmdb.pl OUT.mmdb 203.0.113.0/25=NL 2001:db8::/33=DE ...
# Each range gets country.iso_code; everything else is in no country.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift @ARGV or die "usage: $0 OUT.mmdb RANGE=CC...\n";
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version               => 6,
  record_size              => 24,
  database_type            => 'Test-Country',
  languages                => ['en'],
  description              => { en => 'country database for tests' },
  map_key_type_callback    => sub { $_[0] eq 'country' ? 'map' : 'utf8_string' },
  # Tests use the documentation ranges, which the writer leaves out by default.
  remove_reserved_networks => 0,
  alias_ipv6_to_ipv4       => 1,
);
for my $arg (@ARGV) {
  my ($net, $cc) = split /=/, $arg, 2;
  die "bad argument $arg\n" unless defined $cc;
  $tree->insert_network($net, { country => { iso_code => $cc } });
}
open my $fh, '>:raw', "$out.tmp" or die "open $out.tmp: $!\n";
$tree->write_tree($fh);
close $fh or die "close $out.tmp: $!\n";
rename "$out.tmp", $out or die "rename to $out: $!\n";
