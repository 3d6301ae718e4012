"""Gradient-flow relaxation of a one-dimensional Q-tensor profile."""
import matplotlib.pyplot as plt
import numpy as np

plt.rcParams["axes.grid"] = True

x = np.linspace(0.0, 1.0, 101)
q = np.tanh((x - 0.5) / 0.1)
plt.plot(x, q)
plt.savefig("relax.pdf")
