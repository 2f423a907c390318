// An empty program entry point that does nothing and returns zero.
int main(){}
