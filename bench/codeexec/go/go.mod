module corvane.bench/codeexec

go 1.19
