# Operating-system and computer description, against fake release, uname and who programs.
tavik_add_test(tst_operatingsystem tst_operatingsystem.cpp)
tavik_add_test(tst_computer tst_computer.cpp)
