# Tests of this area are added here with tavik_add_test().
