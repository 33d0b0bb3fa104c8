// Must not compile with the driver's image flags: no global constructors.
struct Counter {
  Counter() : value(Next()) {}
  static int Next();
  int value;
};
Counter gCounter;
